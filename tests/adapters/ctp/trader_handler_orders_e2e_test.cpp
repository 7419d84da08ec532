// Order insert with submit evidence, actions, exercise orders, returns and the trading queries
// against the simulated front.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"
#include "trader_handler_peer.h"
#include "trader_handler_sim.h"

using namespace traderfix;
using Result = CTPTraderHandler::OrderSubmissionResult;
using Hook = CTPTraderHandler::OrderSubmitHookResult;

namespace {

// An exercise record with broker, investor and reference left empty, since the handler is expected
// to fill them in. The simulated account holds no option position, so the broker side refuses this
// order after it was sent.
CThostFtdcInputExecOrderField makeExec() {
    auto e = zeroed<CThostFtdcInputExecOrderField>();
    setText(e.InstrumentID, "IO2612-C-4000");
    setText(e.ExchangeID, "CFFEX");
    e.Volume = 1;
    e.OffsetFlag = '1';
    e.HedgeFlag = '1';
    e.ActionType = '1';
    e.PosiDirection = '2';
    e.ReservePositionFlag = '0';
    e.CloseFlag = '0';
    return e;
}

// The simulated login reports 41 as the highest reference used, so the first one drawn is 42. The
// evidence insert, the exercise insert and the plain insert draw from one counter: 42 and 43, then
// 44, then 45.
TEST(TraderOrdersE2E, ReferencesContinueFromMaxOrderRefAcrossExerciseOrders) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    auto o1 = makeOrder(3400);
    Result r1 = t.handler->ReqOrderInsertWithEvidence(&o1, nullptr);
    EXPECT_EQ(r1.code, 0);
    // A return code of 0 means only that the API took the request. Whether the broker accepts the
    // order comes later through the returns, so the evidence stays at CALLING.
    EXPECT_EQ(r1.evidence, CTPTraderHandler::CALLING);
    EXPECT_TRUE(r1.attempted);
    EXPECT_GT(r1.request_id, 0);
    EXPECT_EQ(r1.order_ref, "42");
    // The handler writes reference and identity into the caller's own record, so after the call it
    // reads as it was sent.
    EXPECT_STREQ(o1.OrderRef, "42");
    EXPECT_STREQ(o1.BrokerID, "9999");
    EXPECT_STREQ(o1.InvestorID, "u1");
    EXPECT_STREQ(o1.UserID, "u1");
    EXPECT_TRUE(r1.reason.empty());

    auto o2 = makeOrder(3401);
    EXPECT_EQ(t.handler->ReqOrderInsertWithEvidence(&o2, nullptr).order_ref, "43");

    auto e = makeExec();
    std::string seen_ref;
    // The exercise insert returns just a code, so the callback is the place to learn the reference
    // before the order goes out.
    EXPECT_EQ(t.handler->ReqExecOrderInsert(
                  &e, [&](const CThostFtdcInputExecOrderField& f) { seen_ref = f.ExecOrderRef; }),
              0);
    EXPECT_EQ(seen_ref, "44");
    EXPECT_STREQ(e.BrokerID, "9999");

    auto o3 = makeOrder(3402);
    EXPECT_EQ(t.handler->ReqOrderInsert(&o3, nullptr), 0);
    EXPECT_STREQ(o3.OrderRef, "45");
    EXPECT_EQ(t.handler->toString(CTPTraderHandler::RETURNED_ACCEPTED), "RETURNED_ACCEPTED");
    // A number outside the enum must fall back to a text instead of failing. The same text names
    // the real UNKNOWN value.
    EXPECT_EQ(t.handler->toString(static_cast<CTPTraderHandler::OrderSubmitEvidence>(9)),
              "UNKNOWN");
}

// The three orders move the counter to 44, so a restart at 42 after the second login can't be
// mistaken for plain counting on, which would give 45.
TEST(TraderOrdersE2E, EveryLoginRestartsReferencesAtItsMaximum) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    for (const char* expected : {"42", "43", "44"}) {
        auto o = makeOrder(3400);
        EXPECT_EQ(t.handler->ReqOrderInsertWithEvidence(&o, nullptr).order_ref, expected);
    }
    // The re-login after a reconnection reports 41 again: the next reference is 42, lower
    // than the last one handed out.
    const auto logins = logs.count(LogLevel::INFO, "=== TD Login Success ===");
    // The login lines are counted before the drop. The last recorded connection state is still
    // {true, true, true} at that moment, so waiting for the flags alone could succeed on the old
    // session.
    t.sim->dropAllConnections(0x1001);
    // Both conditions are needed: a login beyond the earlier count, and a state that is fully
    // ready again. The predicate is checked again when a callback is recorded, not when the log
    // line is written.
    ASSERT_TRUE(t.rec.waitFor([&] {
        return logs.count(LogLevel::INFO, "=== TD Login Success ===") > logins &&
               t.rec.lastConnectionIs({true, true, true});
    }));
    auto o = makeOrder(3400);
    Result r = t.handler->ReqOrderInsertWithEvidence(&o, nullptr);
    EXPECT_EQ(r.order_ref, "42");
    EXPECT_EQ(r.code, 0);
}

// The broker's maximum may leave no room: the reference after INT32_MAX does not exist, so the
// order (or exercise order) is refused before the send instead of wrapping around.
TEST(TraderOrdersE2E, NoReferenceLeftAfterTheLargestIsRefusedNotWrapped) {
    // Starting at 2147483646 leaves exactly one reference, 2147483647, and starting at 2147483647
    // leaves none. The two cases check both sides of the limit.
    struct Case {
        const char* max_ref;
        std::vector<std::string> granted;  // references of the orders that go out first
    } cases[] = {{"2147483646", {"2147483647"}}, {"2147483647", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_ref);
        testutil::LogCapture logs;
        std::string fixture = defaultSimFixture();
        const std::string from = "\"max_order_ref\": \"41\"";
        // Edits the JSON text of the fixture, so from must match it to the last space. If it is
        // not found, find returns npos and replace throws std::out_of_range.
        fixture.replace(fixture.find(from), from.size(),
                        std::string("\"max_order_ref\": \"") + c.max_ref + "\"");
        SimTrader t(fixture);
        ASSERT_TRUE(t.ready());
        // Uses up the references that are left, so the next order meets the limit in both cases.
        for (const auto& ref : c.granted) {
            auto o = makeOrder(3400);
            const Result r = t.handler->ReqOrderInsertWithEvidence(&o, nullptr);
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.order_ref, ref);
        }
        auto o = makeOrder(3400);
        // The refusal comes before the API call. No reference was drawn, so order_ref is empty,
        // unlike a refusal by the hook, which reports the reference it used up.
        const Result refused = t.handler->ReqOrderInsertWithEvidence(&o, nullptr);
        EXPECT_EQ(refused.code, -1);
        EXPECT_EQ(refused.evidence, CTPTraderHandler::NOT_ATTEMPTED);
        EXPECT_FALSE(refused.attempted);
        EXPECT_EQ(refused.reason, "ORDER_REF_EXHAUSTED");
        EXPECT_EQ(refused.order_ref, "");
        auto e = makeExec();
        // The callback would announce a reference that does not exist, so it must not run when the
        // exercise order is refused.
        bool sent = false;
        EXPECT_EQ(t.handler->ReqExecOrderInsert(
                      &e, [&](const CThostFtdcInputExecOrderField&) { sent = true; }),
                  -1);
        EXPECT_FALSE(sent);
        // One line comes from the order and one from the exercise order. The number printed is the
        // counter's current value: the case that began at 2147483646 has moved on to 2147483647 by
        // then. The log capture is new for each case, so the count starts at zero.
        EXPECT_EQ(logs.count(LogLevel::ERROR,
                             "[main-td] Order reference space exhausted at MaxOrderRef 2147483647"),
                  2u);
    }
}

// The hook runs after the reference is drawn and before the API call, and only status 0 lets the
// order go out. Status 1 gives code 1 and the other answers give -2. Evidence is UNKNOWN just for
// status 3 and for an exception, where it is open whether the hook's record was made; the odd
// values 7 and -1 count as a plain refusal with the hook's own reason.
TEST(TraderOrdersE2E, HookAnswers) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    struct Case {
        int status;
        bool throws;
        int32_t code;
        CTPTraderHandler::OrderSubmitEvidence evidence;
        std::string reason;
    } cases[] = {{1, false, 1, CTPTraderHandler::NOT_ATTEMPTED, "DUPLICATE"},
                 {2, false, -2, CTPTraderHandler::NOT_ATTEMPTED, "GATE_CLOSED"},
                 {3, false, -2, CTPTraderHandler::UNKNOWN, "RECORD_UNCERTAIN"},
                 {7, false, -2, CTPTraderHandler::NOT_ATTEMPTED, "ODD"},
                 {-1, false, -2, CTPTraderHandler::NOT_ATTEMPTED, "NEGATIVE"},
                 {0, true, -2, CTPTraderHandler::UNKNOWN, "DURABLE_SUBMIT_HOOK_EXCEPTION"}};
    // The six refused orders use up 42 to 47, so the order sent after the loop gets 48.
    int expected_ref = 42;
    for (const auto& c : cases) {
        // The request counter is compared before and after, because an unchanged counter shows
        // that no request id was drawn for a refused order.
        const int requests_before = peer(*t.handler).request_id.load();
        auto o = makeOrder(3400);
        std::string hook_saw_ref, hook_saw_broker;
        Result r =
            t.handler->ReqOrderInsertWithEvidence(&o, [&](const CThostFtdcInputOrderField& f) {
                hook_saw_ref = f.OrderRef;
                hook_saw_broker = f.BrokerID;
                // The entry exists while the hook runs.
                std::lock_guard<std::mutex> lock(peer(*t.handler).evidence_mutex);
                // Being able to lock evidence_mutex here also checks that the handler does not
                // hold it while the hook runs; otherwise this thread would block on itself. The
                // entry has to exist before the send because returns can arrive while the API call
                // is still running.
                EXPECT_EQ(peer(*t.handler).pending_evidence.count(hook_saw_ref), 1u);
                // The exception must end as a result with code -2 and not leave the insert call.
                // Unwinding releases the lock taken above, so the handler can still remove the
                // entry.
                if (c.throws) throw std::runtime_error("disk full");
                return Hook{c.status, c.reason};
            });
        EXPECT_EQ(r.code, c.code) << c.status;
        EXPECT_EQ(r.evidence, c.evidence) << c.status;
        EXPECT_EQ(r.reason, c.reason);
        // The result carries the reference although nothing was attempted, so the caller can match
        // it with whatever the hook wrote down. The request id stays 0 because none was drawn.
        EXPECT_FALSE(r.attempted);
        EXPECT_EQ(r.request_id, 0);
        EXPECT_EQ(r.order_ref, std::to_string(expected_ref));
        EXPECT_EQ(hook_saw_ref, r.order_ref);
        EXPECT_EQ(hook_saw_broker, "9999");
        EXPECT_EQ(peer(*t.handler).request_id.load(), requests_before);  // nothing sent
        // A refused order must leave no entry behind, since no return will come for it.
        std::lock_guard<std::mutex> lock(peer(*t.handler).evidence_mutex);
        EXPECT_TRUE(peer(*t.handler).pending_evidence.empty());
        ++expected_ref;  // a reference once drawn is used up
    }
    auto o = makeOrder(3400);
    // After the refusals a status of 0 must still work, which shows that no earlier answer blocks
    // later orders.
    Result r = t.handler->ReqOrderInsertWithEvidence(&o, [](const CThostFtdcInputOrderField&) {
        return Hook{0, ""};
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.order_ref, std::to_string(expected_ref));
}

// Separates two failures of the API call. An error code says that the request was not taken, so
// the evidence is RETURNED_NOT_ACCEPTED. An exception leaves open whether it went out, so the
// evidence is UNKNOWN.
TEST(TraderOrdersE2E, ApiRefusalAndApiException) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    // This has to be set before the insert. It affects one call only, so the second order below
    // meets the exception and not this code.
    t.sim->failNextCall("ReqOrderInsert", -3);
    auto o1 = makeOrder(3400);
    Result r1 = t.handler->ReqOrderInsertWithEvidence(&o1, nullptr);
    // The API's own code is passed on unchanged, whereas an exception gets the handler's -4.
    EXPECT_EQ(r1.code, -3);
    EXPECT_EQ(r1.evidence, CTPTraderHandler::RETURNED_NOT_ACCEPTED);
    EXPECT_TRUE(r1.attempted);
    EXPECT_GT(r1.request_id, 0);
    EXPECT_EQ(r1.reason, "CTP_API_REJECTED");

    t.sim->throwNextCall("ReqOrderInsert");
    auto o2 = makeOrder(3400);
    Result r2 = t.handler->ReqOrderInsertWithEvidence(&o2, nullptr);
    EXPECT_EQ(r2.code, -4);
    EXPECT_EQ(r2.evidence, CTPTraderHandler::UNKNOWN);
    EXPECT_TRUE(r2.attempted);
    // The request id counts as used even though the API refused the first order, so the second one
    // gets the next number.
    EXPECT_EQ(r2.request_id, r1.request_id + 1);
    EXPECT_EQ(r2.reason, "CTP_API_EXCEPTION");
    std::lock_guard<std::mutex> lock(peer(*t.handler).evidence_mutex);
    EXPECT_TRUE(peer(*t.handler).pending_evidence.empty());
}

// Checks the refusals made before a reference is drawn. The first part connects without logging
// in, so the trader is not ready.
TEST(TraderOrdersE2E, RefusedBeforeTheSend) {
    SimTrader t;
    ASSERT_TRUE(t.connect(t.config()));
    auto o = makeOrder(3400);
    Result r = t.handler->ReqOrderInsertWithEvidence(&o, nullptr);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.evidence, CTPTraderHandler::NOT_ATTEMPTED);
    EXPECT_EQ(r.reason, "TRADER_NOT_READY");
    EXPECT_TRUE(r.order_ref.empty());
    // The login is needed for the null checks below: without it the reason could be
    // TRADER_NOT_READY, and the test would show nothing about null records.
    ASSERT_TRUE(t.login());
    r = t.handler->ReqOrderInsertWithEvidence(nullptr, nullptr);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.reason, "INVALID_ORDER");
    // These three return a bare code, so -1 is all that a caller learns about the cause.
    EXPECT_EQ(t.handler->ReqOrderAction(nullptr), -1);
    EXPECT_EQ(t.handler->ReqExecOrderInsert(nullptr, nullptr), -1);
    EXPECT_EQ(t.handler->ReqExecOrderAction(nullptr), -1);
}

// The front delivers the order's returns while the insert call is still running.
TEST(TraderOrdersE2E, AcceptanceDuringTheCallLeavesCallingAndNoEntry) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    std::vector<std::pair<CTPTraderHandler::OrderSubmitEvidence, bool>> seen;
    {
        // The slot is replaced after ready(), under callback_mutex, so the recorder's own callback
        // is already there to be wrapped. inner is captured by value because the local copy ends
        // with this block while the new slot lives on.
        std::lock_guard<std::mutex> lock(peer(*t.handler).callback_mutex);
        auto inner = peer(*t.handler).orderCallback;
        peer(*t.handler).orderCallback = [&, inner](const CThostFtdcOrderField& o, bool l, bool q,
                                                    int id) {
            {
                // The inner scope gives the evidence lock back before the recorder runs, so the
                // two locks are not held together. This lock would block if the handler kept
                // evidence_mutex while calling the slot.
                std::lock_guard<std::mutex> ev(peer(*t.handler).evidence_mutex);
                auto it = peer(*t.handler).pending_evidence.find(o.OrderRef);
                // The entry exists only while the insert call runs. A return that arrives later
                // finds none and adds nothing, so the size of seen counts the returns that came
                // during the call.
                if (it != peer(*t.handler).pending_evidence.end()) {
                    seen.emplace_back(it->second.evidence, it->second.is_final);
                }
            }
            inner(o, l, q, id);
        };
    }
    // Must be set before the insert, because it makes the front deliver this order's returns
    // before the call comes back.
    t.sim->deliverReturnBeforeNextInsertReturns();
    auto o = makeOrder(3400);
    Result r = t.handler->ReqOrderInsertWithEvidence(&o, nullptr);
    EXPECT_EQ(r.code, 0);
    // The acceptance was noted in the table, but the result still says CALLING: the end of the
    // call drops the entry without copying its evidence into the result.
    EXPECT_EQ(r.evidence, CTPTraderHandler::CALLING);
    // Both returns ran during the call: submitted (nothing recorded), then accepted.
    ASSERT_EQ(seen.size(), 2u);
    // The first return leaves the entry untouched and the second marks it accepted. An acceptance
    // is not final, in contrast to the rejection in the next test.
    EXPECT_EQ(seen[0].first, CTPTraderHandler::CALLING);
    EXPECT_EQ(seen[1].first, CTPTraderHandler::RETURNED_ACCEPTED);
    EXPECT_FALSE(seen[1].second);

    Result waited = r;
    const auto start = std::chrono::steady_clock::now();
    // Without an entry there is nothing to wait for, so the call must come back at once. The bound
    // of 1000 ms lies below the wait limit of 1.5 s, so sitting out the limit would fail here.
    // Evidence and reason are overwritten, while the code keeps its 0.
    EXPECT_FALSE(t.handler->waitForOrderEvidence(r.order_ref, &waited));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(waited.evidence, CTPTraderHandler::UNKNOWN);
    EXPECT_EQ(waited.reason, "ORDER_SUBMISSION_ACK_TIMEOUT");
    EXPECT_EQ(waited.code, 0);
}

// The counterpart of the acceptance test: a rejection that arrives during the call is recorded as
// final, with a reason.
TEST(TraderOrdersE2E, RejectionDuringTheCallIsHeldUntilTheCallEnds) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    struct Seen {
        char submit_status;
        // Keeps a copy of the whole entry, because the handler removes the original when the
        // insert call ends.
        CTPTraderHandler::PendingOrderEvidence entry;
    };
    std::vector<Seen> seen;
    {
        std::lock_guard<std::mutex> lock(peer(*t.handler).callback_mutex);
        auto inner = peer(*t.handler).orderCallback;
        peer(*t.handler).orderCallback = [&, inner](const CThostFtdcOrderField& o, bool l, bool q,
                                                    int id) {
            {
                std::lock_guard<std::mutex> ev(peer(*t.handler).evidence_mutex);
                auto it = peer(*t.handler).pending_evidence.find(o.OrderRef);
                if (it != peer(*t.handler).pending_evidence.end()) {
                    seen.push_back({o.OrderSubmitStatus, it->second});
                }
            }
            inner(o, l, q, id);
        };
    }
    // Both switches are needed: one makes the broker reject the order, the other brings that
    // answer in before the insert returns.
    t.sim->rejectNextInsert("CTP:交易所拒绝报单");
    t.sim->deliverReturnBeforeNextInsertReturns();
    auto o = makeOrder(3400);
    Result r = t.handler->ReqOrderInsertWithEvidence(&o, nullptr);
    // The code describes the API call, which succeeded. The rejection is the broker's answer and
    // does not change it.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.evidence, CTPTraderHandler::CALLING);
    ASSERT_EQ(seen.size(), 2u);
    // The first return still reports the order as submitted; the second brings submit status '4',
    // which the handler turns into the not-accepted evidence.
    EXPECT_EQ(seen[1].submit_status, '4');
    EXPECT_EQ(seen[1].entry.evidence, CTPTraderHandler::RETURNED_NOT_ACCEPTED);
    EXPECT_EQ(seen[1].entry.reason, "CTP_REJECTED");
    EXPECT_TRUE(seen[1].entry.is_final);
    {
        std::lock_guard<std::mutex> lock(peer(*t.handler).evidence_mutex);
        EXPECT_TRUE(peer(*t.handler).pending_evidence.empty());
    }
    Result waited = r;
    // The entry is gone, so the wait ends with the same reason as after an acceptance.
    EXPECT_FALSE(t.handler->waitForOrderEvidence(r.order_ref, &waited));
    EXPECT_EQ(waited.reason, "ORDER_SUBMISSION_ACK_TIMEOUT");
}

TEST(TraderOrdersE2E, OrderAndTradeReturnsReachTheirSlots) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    auto resting = makeOrder(3400);
    Result r = t.handler->ReqOrderInsertWithEvidence(&resting, nullptr);
    ASSERT_EQ(r.code, 0);
    // Looks through the recorded orders instead of only the last one, because an order causes
    // several returns and this needs the one with submit status '3', the broker's acceptance.
    ASSERT_TRUE(t.rec.waitFor([&] {
        for (const auto& o : t.rec.orders) {
            if (r.order_ref == o.record.OrderRef && o.record.OrderSubmitStatus == '3') return true;
        }
        return false;
    }));
    // Returns are not answers to a request, so they carry no request id and no last flag, which
    // sets them apart from the query rows checked later.
    t.rec.locked([&] {
        for (const auto& o : t.rec.orders) {
            EXPECT_FALSE(o.is_last);
            EXPECT_FALSE(o.from_query);
            EXPECT_EQ(o.request_id, 0);
        }
    });
    EXPECT_TRUE(logs.contains("[main-td] === Order Status Update ==="));
    EXPECT_TRUE(logs.contains("[main-td] OrderRef: " + r.order_ref));
    EXPECT_TRUE(logs.contains("[main-td] Direction: Buy"));
    EXPECT_TRUE(logs.contains("[main-td] StatusMsg: 未成交"));

    // Cancel it by its session keys; a second cancel is refused by the broker.
    auto action = zeroed<CThostFtdcInputOrderActionField>();
    setText(action.InstrumentID, "rb2610");
    setText(action.OrderRef, r.order_ref);
    // References restart at login, so a reference alone can name orders from different sessions.
    // CTP finds the order by front id, session id and reference together.
    action.FrontID = peer(*t.handler).front_id.load();
    action.SessionID = peer(*t.handler).session_id.load();
    action.ActionFlag = '0';
    EXPECT_EQ(t.handler->ReqOrderAction(&action), 0);
    EXPECT_STREQ(action.InvestorID, "u1");
    // Waits for status '5', cancelled, so that the second cancel surely meets an order that can no
    // longer be cancelled.
    ASSERT_TRUE(t.rec.waitFor(
        [&] { return !t.rec.orders.empty() && t.rec.orders.back().record.OrderStatus == '5'; }));
    // The send succeeds again with 0. The broker's refusal comes later through the error slot, so
    // the return code can't show it.
    EXPECT_EQ(t.handler->ReqOrderAction(&action), 0);
    ASSERT_TRUE(t.rec.waitFor([&] { return !t.rec.action_errors.empty(); }));
    t.rec.locked([&] {
        const auto& e = t.rec.action_errors.front();
        // The refusal can arrive as the response to the request or as a separate error return. The
        // test takes whichever was recorded first, so both labels are valid.
        EXPECT_TRUE(e.label == "OrderAction" || e.label == "ErrRtnOrderAction") << e.label;
        EXPECT_NE(e.error_id, 0);
    });

    // A buy above the last price trades at once.
    auto crossing = makeOrder(3600, '0', '0', 2);
    // The price of 3600 lies above the simulated last price, so the buy fills, while the order at
    // 3400 rested until it was cancelled.
    ASSERT_EQ(t.handler->ReqOrderInsertWithEvidence(&crossing, nullptr).code, 0);
    ASSERT_TRUE(t.rec.waitFor([&] { return !t.rec.trades.empty(); }));
    t.rec.locked([&] {
        const auto& tr = t.rec.trades.front();
        EXPECT_STREQ(tr.record.OrderRef, crossing.OrderRef);
        EXPECT_FALSE(tr.is_last);
        EXPECT_FALSE(tr.from_query);
        EXPECT_EQ(tr.request_id, 0);
    });
    EXPECT_TRUE(logs.contains("[main-td] === Trade Notification ==="));
    EXPECT_TRUE(
        logs.contains("[main-td] [OffsetProbe][OnRtnTrade] ExchangeID=SHFE InstrumentID=rb2610"));
    // The probe line prints the offset flag both as a character and as its number: '0' has the
    // code 48 and means open.
    EXPECT_TRUE(logs.contains(
        "OffsetFlagRaw=0 OffsetFlagAscii=48 Offset=OPEN OffsetConst=THOST_FTDC_OF_Open"));

    // The trade query hands the same trade as a query row, with its own probe line.
    const std::size_t returns = t.rec.locked([&] { return t.rec.trades.size(); });
    int query_id = 0;
    ASSERT_EQ(t.handler->ReqQryTrade([&](int id) { query_id = id; }), 0);
    // The trades seen so far were counted before the query, so the row that is waited for must be
    // new. is_last then marks the end of the answer; the returns recorded above have it false.
    ASSERT_TRUE(t.rec.waitFor(
        [&] { return t.rec.trades.size() > returns && t.rec.trades.back().is_last; }));
    t.rec.locked([&] {
        const auto& row = t.rec.trades.back();
        EXPECT_TRUE(row.from_query);
        EXPECT_EQ(row.request_id, query_id);
        EXPECT_STREQ(row.record.OrderRef, crossing.OrderRef);
    });
    EXPECT_TRUE(logs.contains("[main-td] [OffsetProbe][OnRspQryTrade] ExchangeID=SHFE"));
    EXPECT_TRUE(logs.contains("[main-td] Trade: "));
    // The row can be recorded before the closing line is written, so this line is waited for and
    // not checked at once.
    EXPECT_TRUE(waitForLog(logs, "[main-td] === Query Trade Complete ==="));
}

// One refused insert is reported twice: first as the response, which carries the request id and
// the reference, then as an error return with request id 0.
TEST(TraderOrdersE2E, BrokerRefusalOfAnInsertReportsTheRecord) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    auto bad = makeOrder(3400, '0', '0', 0);  // volume 0: refused by the broker
    Result r = t.handler->ReqOrderInsertWithEvidence(&bad, nullptr);
    EXPECT_EQ(r.code, 0);
    // Waits for both reports, since the checks below read the first two entries by index.
    ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.errors.size() >= 2u; }));
    t.rec.locked([&] {
        EXPECT_EQ(t.rec.errors[0].label, "OrderInsert");
        EXPECT_EQ(t.rec.errors[0].request_id, r.request_id);
        EXPECT_EQ(t.rec.errors[0].order_ref, r.order_ref);
        EXPECT_EQ(t.rec.errors[0].error_id, 15);
        EXPECT_EQ(t.rec.errors[1].label, "ErrRtnOrderInsert");
        EXPECT_EQ(t.rec.errors[1].request_id, 0);
    });
    EXPECT_TRUE(logs.contains("[main-td] Order insert failed"));
    EXPECT_TRUE(logs.contains("[main-td] === Order Insert Error ==="));
    EXPECT_TRUE(logs.contains("[main-td] OrderRef: " + r.order_ref));
}

// Covers the two exercise errors, which share a slot. They are told apart by label and by which
// record came with them.
TEST(TraderOrdersE2E, ExerciseOrderActionsAndErrors) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    // u1 holds no option position: the exercise order is refused.
    auto e = makeExec();
    ASSERT_EQ(t.handler->ReqExecOrderInsert(&e, nullptr), 0);
    ASSERT_TRUE(t.rec.waitFor([&] { return !t.rec.exec_errors.empty(); }));
    t.rec.locked([&] {
        EXPECT_EQ(t.rec.exec_errors[0].label, "ExecOrderInsert");
        EXPECT_EQ(t.rec.exec_errors[0].which, 1);
        EXPECT_EQ(t.rec.exec_errors[0].order_ref, std::string(e.ExecOrderRef));
    });
    auto action = zeroed<CThostFtdcInputExecOrderActionField>();
    setText(action.InstrumentID, "IO2612-C-4000");
    setText(action.ExchangeID, "CFFEX");
    // References start at 42 here, so no exercise order has the reference 9999 and the broker has
    // to refuse the action.
    setText(action.ExecOrderRef, "9999");
    action.FrontID = peer(*t.handler).front_id.load();
    action.SessionID = peer(*t.handler).session_id.load();
    action.ActionFlag = '0';
    ASSERT_EQ(t.handler->ReqExecOrderAction(&action), 0);
    // Searches by label, because the refusals of the insert above are in the same vector and may
    // still be arriving.
    ASSERT_TRUE(t.rec.waitFor([&] {
        for (const auto& x : t.rec.exec_errors) {
            if (x.label == "ExecOrderAction") return true;
        }
        return false;
    }));
}

// ---------------------------------------------------------------------------------------------
// Trading queries

TEST(TraderQueriesE2E, RowsCarryQueryFlagsAndRequestIds) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    auto o = makeOrder(3400);
    ASSERT_EQ(t.handler->ReqOrderInsertWithEvidence(&o, nullptr).code, 0);
    // The order causes two returns, submitted and accepted. Waiting for both before counting keeps
    // a late return from being taken for a query row.
    ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.orders.size() >= 2u; }));
    const std::size_t returns = t.rec.locked([&] { return t.rec.orders.size(); });

    int order_id = 0;
    ASSERT_EQ(t.handler->ReqQryOrder([&](int id) { order_id = id; }), 0);
    ASSERT_GT(order_id, 0);
    ASSERT_TRUE(t.rec.waitFor(
        [&] { return t.rec.orders.size() > returns && t.rec.orders.back().is_last; }));
    t.rec.locked([&] {
        const auto& row = t.rec.orders.back();
        // The same slot gets returns and query rows. The flag and the request id, equal to the one
        // handed to the callback, show that this row answers the query.
        EXPECT_TRUE(row.from_query);
        EXPECT_EQ(row.request_id, order_id);
        EXPECT_STREQ(row.record.OrderRef, "42");
    });
    EXPECT_TRUE(logs.contains("[main-td] OnRspQryOrder: RequestID=" + std::to_string(order_id) +
                              ", bIsLast=1"));
    EXPECT_TRUE(
        logs.contains("[main-td] Order: 42, Instrument: rb2610, Status: 3, Volume: 1, Traded: 0"));
    EXPECT_TRUE(waitForLog(logs, "[main-td] === Query Order Complete ==="));

    int pos_id = 0;
    ASSERT_EQ(t.handler->ReqQryInvestorPosition("", [&](int id) { pos_id = id; }), 0);
    ASSERT_TRUE(
        t.rec.waitFor([&] { return !t.rec.positions.empty() && t.rec.positions.back().is_last; }));
    // Each row of an answer must carry the id of its request, not only the last one. The position
    // of 3 lots in rb2610 belongs to the simulated account; the test has not traded it.
    t.rec.locked([&] {
        bool found = false;
        for (const auto& p : t.rec.positions) {
            EXPECT_EQ(p.request_id, pos_id);
            if (std::string(p.record.InstrumentID) == "rb2610" && p.record.Position == 3)
                found = true;
        }
        EXPECT_TRUE(found);
    });
    EXPECT_TRUE(logs.contains("[main-td] Position InstrumentID=rb2610 PosiDirection=2 Position=3"));

    // The callback that reports the request id is optional, so null is passed where the id is not
    // needed.
    ASSERT_EQ(t.handler->ReqQryInvestorPositionDetail("rb2610", nullptr), 0);
    ASSERT_TRUE(t.rec.waitFor(
        [&] { return !t.rec.position_details.empty() && t.rec.position_details.back().is_last; }));
    EXPECT_TRUE(logs.contains("Age=YESTERDAY"));

    int account_id = 0;
    ASSERT_EQ(t.handler->ReqQryTradingAccount([&](int id) { account_id = id; }), 0);
    ASSERT_TRUE(t.rec.waitFor([&] { return !t.rec.accounts.empty(); }));
    t.rec.locked([&] {
        EXPECT_EQ(t.rec.accounts[0].request_id, account_id);
        // The account answer is a single row, so the first row is also the last.
        EXPECT_TRUE(t.rec.accounts[0].is_last);
        EXPECT_STREQ(t.rec.accounts[0].record.AccountID, "u1");
    });
    EXPECT_TRUE(logs.contains("[main-td] === Trading Account ==="));
    EXPECT_TRUE(waitForLog(logs, "[main-td] === Query Account Complete ==="));
}

// An answer without data still gives one row, zeroed and marked last. Without it, code that
// collects rows until is_last would wait forever on an empty result.
TEST(TraderQueriesE2E, EmptyAnswersSendOneZeroLastRow) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    int trade_id = 0, exec_id = 0, comb_id = 0;
    ASSERT_EQ(t.handler->ReqQryTrade([&](int id) { trade_id = id; }), 0);
    // The exchange id has 15 characters and does not fit the nine-byte field of the CTP request,
    // so the handler has to cut it. The request must go out all the same.
    ASSERT_EQ(t.handler->ReqQryExecOrder("", "CFFEX-LONGER-ID", "", [&](int id) { exec_id = id; }),
              0);
    ASSERT_EQ(t.handler->ReqQryInvestorPositionCombineDetail([&](int id) { comb_id = id; }), 0);
    // Asks for exactly one row per query, so an extra row present at this point would keep the
    // wait from succeeding.
    ASSERT_TRUE(t.rec.waitFor([&] {
        return t.rec.trades.size() == 1u && t.rec.exec_orders.size() == 1u &&
               t.rec.position_combines.size() == 1u;
    }));
    t.rec.locked([&] {
        // Checks the raw bytes, so leftovers from an earlier record would show even behind an
        // empty text.
        EXPECT_TRUE(isAllZero(t.rec.trades[0].record));
        EXPECT_TRUE(t.rec.trades[0].is_last);
        EXPECT_TRUE(t.rec.trades[0].from_query);
        EXPECT_EQ(t.rec.trades[0].request_id, trade_id);
        EXPECT_TRUE(isAllZero(t.rec.exec_orders[0].record));
        EXPECT_EQ(t.rec.exec_orders[0].request_id, exec_id);
        EXPECT_TRUE(isAllZero(t.rec.position_combines[0].record));
        EXPECT_EQ(t.rec.position_combines[0].request_id, comb_id);
    });
    EXPECT_TRUE(logs.contains("[main-td] No trade data, sending empty is_last message"));
    EXPECT_TRUE(waitForLog(logs, "[main-td] === Query Trade Complete ==="));
    EXPECT_TRUE(waitForLog(logs, "[main-td] === Query ExecOrder Complete ==="));
    // The combined position query must write no log line with this text, unlike the other two,
    // whose closing lines are checked above.
    EXPECT_FALSE(logs.contains("CombineDetail"));
}

// A failed query must give one error call and no data row, not even the zeroed last row of an
// empty answer. The label is not always the request name without Req: ReqQryInvestor reports
// QueryInvestor.
TEST(TraderQueriesE2E, ErrorAnswersReachOnlyTheErrorSlot) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    struct Case {
        const char* request;
        const char* label;
        std::function<int()> send;
    } cases[] = {
        {"ReqQryOrder", "QryOrder", [&] { return t.handler->ReqQryOrder(nullptr); }},
        {"ReqQryTrade", "QryTrade", [&] { return t.handler->ReqQryTrade(nullptr); }},
        {"ReqQryExecOrder", "QryExecOrder",
         [&] { return t.handler->ReqQryExecOrder("", "", "", nullptr); }},
        {"ReqQryInvestorPosition", "QryInvestorPosition",
         [&] { return t.handler->ReqQryInvestorPosition("", nullptr); }},
        {"ReqQryInvestorPositionDetail", "QryInvestorPositionDetail",
         [&] { return t.handler->ReqQryInvestorPositionDetail("", nullptr); }},
        {"ReqQryInvestorPositionCombineDetail", "QryInvestorPositionCombineDetail",
         [&] { return t.handler->ReqQryInvestorPositionCombineDetail(nullptr); }},
        {"ReqQryTradingAccount", "QryTradingAccount",
         [&] { return t.handler->ReqQryTradingAccount(nullptr); }},
        {"ReqQryInvestor", "QueryInvestor", [&] { return t.handler->ReqQryInvestor(nullptr); }},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        // Set before the send, and it changes the answer, not the call. That is why the send below
        // still returns 0.
        t.sim->failNextResponse(c.request, 90, "查询失败");
        ASSERT_EQ(c.send(), 0) << c.request;
        ++n;
        // n grows by one per case and the sizes must match exactly, so a query that reports its
        // error twice can be noticed.
        ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.errors.size() == n; })) << c.request;
        t.rec.locked([&] { EXPECT_EQ(t.rec.errors.back().label, c.label); });
    }
    // Checked after the whole loop, so that a row from any of these queries would be found,
    // whichever case caused it.
    t.rec.locked([&] {
        EXPECT_TRUE(t.rec.trades.empty());
        EXPECT_TRUE(t.rec.positions.empty());
        EXPECT_TRUE(t.rec.position_combines.empty());
        EXPECT_TRUE(t.rec.accounts.empty());
        EXPECT_TRUE(t.rec.investors.empty());
        EXPECT_TRUE(t.rec.exec_orders.empty());
    });
    EXPECT_FALSE(logs.contains("No order data"));
    EXPECT_FALSE(logs.contains("=== Query Order Complete ==="));
    EXPECT_TRUE(logs.contains("[main-td] OnRspQryInvestorPosition: RequestID="));
    EXPECT_TRUE(logs.contains(", bIsLast=1, error"));
    EXPECT_TRUE(logs.contains("[main-td] ErrorID: 90, ErrorMsg: 查询失败"));
}

TEST(TraderQueriesE2E, InvestorRecordLogsPersonalDataOnlyAsPresence) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    ASSERT_EQ(t.handler->ReqQryInvestor(nullptr), 0);
    ASSERT_TRUE(t.rec.waitFor([&] { return !t.rec.investors.empty(); }));
    t.rec.locked([&] {
        // The slot gets the record as the broker sent it.
        EXPECT_STREQ(t.rec.investors[0].record.IdentifiedCardNo, "110101199001011234");
    });
    EXPECT_TRUE(logs.contains("[main-td] ReqQryInvestor, ret: 0"));
    EXPECT_TRUE(logs.contains("[main-td] === Investor Info ==="));
    EXPECT_TRUE(logs.contains("[main-td] InvestorID: u1"));
    EXPECT_TRUE(logs.contains("[main-td] InvestorName: 张三"));
    // The log gives only the length, 18 here, so one can see that the field was filled without
    // reading it. For the address the length is left out of the check.
    EXPECT_TRUE(logs.contains("[main-td] IdentifiedCardNo: present (len=18)"));
    EXPECT_TRUE(logs.contains("[main-td] Telephone: present (len=12)"));
    EXPECT_TRUE(logs.contains("[main-td] Mobile: present (len=11)"));
    EXPECT_TRUE(logs.contains("[main-td] Address: present (len="));
    EXPECT_TRUE(logs.contains("[main-td] OpenDate: 20200102"));
    // Searches the whole captured log for the full values, so a leak through some other log line
    // fails as well.
    for (const char* secret :
         {"110101199001011234", "010-12345678", "13800000000", "北京市东城区"}) {
        EXPECT_FALSE(logs.contains(secret)) << secret;
    }
}

// Connected but not logged in, the eight queries must be refused before an id is drawn: the
// callback does not run and the counter stays at 0.
TEST(TraderQueriesE2E, NotLoggedInRefusesWithoutARequestId) {
    SimTrader t;
    ASSERT_TRUE(t.connect(t.config()));
    bool called = false;
    auto cb = [&](int) { called = true; };
    EXPECT_EQ(t.handler->ReqQryOrder(cb), -1);
    EXPECT_EQ(t.handler->ReqQryTrade(cb), -1);
    EXPECT_EQ(t.handler->ReqQryExecOrder("", "", "", cb), -1);
    EXPECT_EQ(t.handler->ReqQryInvestorPosition("", cb), -1);
    EXPECT_EQ(t.handler->ReqQryInvestorPositionDetail("", cb), -1);
    EXPECT_EQ(t.handler->ReqQryInvestorPositionCombineDetail(cb), -1);
    EXPECT_EQ(t.handler->ReqQryTradingAccount(cb), -1);
    EXPECT_EQ(t.handler->ReqQryInvestor(cb), -1);
    EXPECT_FALSE(called);
    EXPECT_EQ(peer(*t.handler).request_id.load(), 0);
}

// The id is handed to the callback even though the API then refuses the send. The caller gets the
// API's code -3 unchanged and knows which request it belongs to.
TEST(TraderQueriesE2E, RefusedSendStillReportedTheId) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    t.sim->failNextCall("ReqQryTrade", -3);
    int id = 0;
    EXPECT_EQ(t.handler->ReqQryTrade([&](int i) { id = i; }), -3);
    EXPECT_EQ(id, peer(*t.handler).request_id.load());
}

}  // namespace
