// Requests of the trading adapter against the simulated broker front: submit results and the
// hook, vendor characters as the broker sees them, request ids of the rate queries.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"
#include "trading_adapter_sim.h"

using namespace adaptersim;

// Runs one order per hook answer and checks that none of these answers lets the order go out. The
// hook is called with the order reference before the send, so it can still stop it.
TEST(TradingAdapterRequestsE2E, SubmitHookAnswersDecideTheResult) {
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;

    struct Case {
        const char* name;
        // The hook returns this number as its status. -100 is a marker of this test and is not
        // passed to the adapter.
        std::int32_t status;  // -100: the hook throws
        std::int32_t want_code;
        std::int32_t want_evidence;
        // Does double duty: the hook returns it as its reason, and the result must carry the same
        // text. In the throwing case the hook returns nothing, so the text there has to come from
        // the adapter.
        std::string want_reason;
    };
    // Status 9 gives the same code and evidence as 2, namely -2 and 0, but keeps its own reason.
    // Status 3 and an exception share the code -2 and differ from 2 by evidence 4, so callers need
    // both fields to tell a stop from an unclear outcome.
    const std::vector<Case> cases = {
        {"held", 1, 1, 0, "HELD"},
        {"stopped", 2, -2, 0, "STOPPED"},
        {"uncertain", 3, -2, 4, "UNCERTAIN"},
        {"out of range is 2", 9, -2, 0, "NINE"},
        {"throws", -100, -2, 4, "DURABLE_SUBMIT_HOOK_EXCEPTION"},
    };
    // Counts across the loop, because all cases share one adapter and each leaves one mapping
    // behind: the first case expects 1, the fifth 5.
    std::size_t mappings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string hooked_ref;
        const auto r = a.submitOrder(
            limitOrder(std::string("h-") + c.name, 3400), [](const pt::OrderUpdate&) {},
            [&](const std::string& order_ref) {
                // Stored before the throw, so the comparison with r.order_ref also holds for the
                // throwing case.
                hooked_ref = order_ref;
                if (c.status == -100) throw std::runtime_error("journal down");
                return pt::OrderSubmitHookResult{c.status, c.want_reason};
            });
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.submit_code, c.want_code);
        EXPECT_EQ(r.submit_evidence, c.want_evidence);
        // False even for the uncertain and throwing cases, since the vendor API was not called for
        // them.
        EXPECT_FALSE(r.submit_attempted);
        EXPECT_EQ(r.submit_reason, c.want_reason);
        EXPECT_EQ(r.error.code, c.want_code);
        EXPECT_EQ(r.error.message, c.want_reason);
        EXPECT_EQ(r.error.source, "ctp");
        EXPECT_FALSE(r.order_ref.empty());
        EXPECT_EQ(hooked_ref, r.order_ref);
        // The order was not sent: its callback is gone; its reference mapping stays.
        EXPECT_EQ(a.perOrderCallbackCount(), 0u);
        EXPECT_EQ(a.orderRefMappingCount(), ++mappings);
    }
}

// A send the API refuses, or one during which the API throws, drops the order's callback.
TEST(TradingAdapterRequestsE2E, ApiRefusalOrExceptionDropsThePerOrderCallback) {
    // Both failures happen inside the send, after the point where a hook could stop it. That is
    // why submit_attempted is true here, while it is false for the hook answers above.
    struct Case {
        const char* name;
        bool throws;  // else the call returns -3
        std::int32_t want_code;
        std::int32_t want_evidence;
        const char* want_reason;
    } cases[] = {{"refused", false, -3, 3, "CTP_API_REJECTED"},
                 {"throws", true, -4, 4, "CTP_API_EXCEPTION"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case keeps the callback count and the armed failure of one case
        // out of the next.
        SimAdapter s;
        ASSERT_TRUE(s.ready());
        if (c.throws) {
            // Armed after ready(), and for this one function, so the login and settlement requests
            // are not affected.
            s.sim->throwNextCall("ReqOrderInsert");
        } else {
            s.sim->failNextCall("ReqOrderInsert", -3);
        }
        const auto r =
            s.adapter->submitOrder(limitOrder(c.name, 3400), [](const pt::OrderUpdate&) {});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.submit_code, c.want_code);
        EXPECT_EQ(r.submit_evidence, c.want_evidence);
        EXPECT_TRUE(r.submit_attempted);
        // The request id is drawn before the API call, so it is present even when that call fails
        // or throws.
        EXPECT_GT(r.request_id, 0u);
        EXPECT_EQ(r.error.code, c.want_code);
        EXPECT_EQ(r.error.message, c.want_reason);
        EXPECT_EQ(s.adapter->perOrderCallbackCount(), 0u);
        // The session goes on: the next order is sent and keeps its callback.
        const auto next =
            s.adapter->submitOrder(limitOrder("next", 3400), [](const pt::OrderUpdate&) {});
        EXPECT_EQ(next.submit_code, 0);
        EXPECT_EQ(s.adapter->perOrderCallbackCount(), 1u);
    }
}

// An order with no direction reaches the broker without a direction character (and is
// refused there); an unknown hedge flag goes out as speculation.
TEST(TradingAdapterRequestsE2E, VendorCharactersAsTheBrokerSeesThem) {
    // The inboxes are declared before the adapter. Locals are destroyed in reverse order, so the
    // adapter is gone before the sinks it writes to.
    Inbox<pt::ErrorUpdate> raw_errors;
    Inbox<pt::ProviderError> errors;
    Inbox<pt::OrderUpdate> reports;
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    a.setRawErrorCallback(raw_errors.sink());
    a.setErrorCallback(errors.sink());

    auto no_direction = limitOrder("no-direction", 3400, pt::Direction::UNKNOWN);
    // No per-order callback is given, so the refusal has to arrive through the two error callbacks
    // set above.
    const auto refused = a.submitOrder(no_direction, nullptr);
    // Evidence 1 shows that the order left the adapter. The refusal is the broker's and comes
    // later, so it is not part of this result.
    ASSERT_EQ(refused.submit_evidence, 1);
    ASSERT_TRUE(errors.waitForCount(1));
    ASSERT_TRUE(raw_errors.waitForCount(1));
    const auto raw = raw_errors.items()[0];
    // Asserted rather than expected, because the next lines dereference the optional.
    ASSERT_TRUE(raw.order_detail.has_value());
    EXPECT_EQ(raw.order_detail->direction, pt::Direction::UNKNOWN);
    EXPECT_EQ(raw.order_detail->order_ref, refused.order_ref);
    EXPECT_EQ(raw.error_id, 15);
    const auto error = errors.items()[0];
    EXPECT_EQ(error.code, 15);
    EXPECT_EQ(error.message, "CTP:买卖方向不合法");
    // The processed error takes its source from the context of the raw one, so the two are
    // compared instead of fixing a name here.
    EXPECT_EQ(error.source, raw.context);
    EXPECT_FALSE(error.source.empty());

    auto no_hedge = limitOrder("no-hedge", 3400);
    no_hedge.hedge_flag = pt::HedgeFlag::UNKNOWN;
    // The time and volume conditions are unknown as well. The order is still accepted, which the
    // wait below proves by the exchange's order id.
    no_hedge.time_condition = pt::TimeInForce::UNKNOWN;
    no_hedge.volume_condition = pt::VolumeCondition::UNKNOWN;
    ASSERT_EQ(a.submitOrder(no_hedge, reports.sink()).submit_evidence, 1);
    // The first reports may come without a system id. Waiting for one makes sure that the report
    // checked below is from after the order was accepted.
    ASSERT_TRUE(reports.waitFor([](const std::vector<pt::OrderUpdate>& items) {
        return !items.empty() && !items.back().order_sys_id.empty();
    }));
    EXPECT_EQ(reports.items().back().hedge_flag, pt::HedgeFlag::SPECULATION);
    EXPECT_EQ(reports.items().back().direction, pt::Direction::BUY);
}

// Compares two queries that are both accepted but differ in their result: the margin query returns
// a request id, the commission query returns 0. A caller cannot match commission rows by id.
TEST(TradingAdapterRequestsE2E, RateQueriesReportTheirRequestIds) {
    Inbox<pt::MarginRateUpdate> margins;
    Inbox<pt::CommissionRateUpdate> commissions;
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    a.setRawMarginRateCallback(margins.sink());
    a.setRawCommissionRateCallback(commissions.sink());

    const auto margin = a.queryMarginRate("rb2610", pt::HedgeFlag::SPECULATION);
    ASSERT_TRUE(margin.success);
    EXPECT_GT(margin.request_id, 0u);
    ASSERT_TRUE(margins.waitForCount(1));
    EXPECT_EQ(static_cast<std::uint64_t>(margins.items()[0].request_id), margin.request_id);
    EXPECT_EQ(margins.items()[0].instrument_id, "rb2610");

    const auto commission = a.queryCommissionRate("rb2610");
    ASSERT_TRUE(commission.success);
    EXPECT_EQ(commission.request_id, 0u);
    ASSERT_TRUE(commissions.waitForCount(1));
    // 1.5 is the open_ratio_by_volume that defaultSimFixture gives for rb2610.
    EXPECT_DOUBLE_EQ(commissions.items()[0].open_ratio_by_volume, 1.5);
}

// The margin-rate and option trade cost queries hand their request id over before the query
// leaves: here the front answers before the call returns, and the id came first.
TEST(TradingAdapterRequestsE2E, RateAndTradeCostQueriesReportTheIdBeforeTheRows) {
    Inbox<pt::MarginRateUpdate> margins;
    Inbox<pt::OptionTradeCostUpdate> costs;
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    a.setRawMarginRateCallback(margins.sink());
    a.setRawOptionTradeCostCallback(costs.sink());

    std::uint64_t reported = 0;
    // 99 is a value the callback cannot store here. If the callback did not run, the check against
    // 0 would fail instead of passing by accident.
    std::size_t rowsWhenReported = 99;
    // Makes the rows arrive inside the call, the hardest case for the order of events. A caller
    // that learned the id from the return value would see the rows first.
    s.sim->answerBeforeReturn("ReqQryInstrumentMarginRate");
    const auto margin = a.queryMarginRate("rb2610", pt::HedgeFlag::SPECULATION,
                                          [&](std::uint64_t id) {
                                              reported = id;
                                              // Records how many rows had arrived at the moment
                                              // the id was handed over; 0 proves that the id came
                                              // first.
                                              rowsWhenReported = margins.items().size();
                                          });
    ASSERT_TRUE(margin.success);
    EXPECT_EQ(rowsWhenReported, 0u);
    EXPECT_EQ(reported, margin.request_id);
    ASSERT_FALSE(margins.items().empty());  // delivered before the call returned
    EXPECT_EQ(static_cast<std::uint64_t>(margins.items()[0].request_id), reported);

    // No trade cost for a future: the empty last row still carries the id.
    s.sim->answerBeforeReturn("ReqQryOptionInstrTradeCost");
    // Reset to the marker, since the margin query left a 0 that would satisfy the next check.
    rowsWhenReported = 99;
    const auto cost = a.queryOptionTradeCost("rb2610", pt::HedgeFlag::SPECULATION, 3500, 0,
                                             [&](std::uint64_t id) {
                                                 reported = id;
                                                 rowsWhenReported = costs.items().size();
                                             });
    ASSERT_TRUE(cost.success);
    EXPECT_EQ(rowsWhenReported, 0u);
    EXPECT_EQ(reported, cost.request_id);
    // Exactly one row: the empty one that ends the answer. Without it a caller could not tell an
    // empty result from an answer still on its way.
    ASSERT_EQ(costs.items().size(), 1u);
    EXPECT_TRUE(costs.items()[0].is_last);
    EXPECT_EQ(static_cast<std::uint64_t>(costs.items()[0].request_id), reported);
}

// Covers a query that fails at the send: its row callback must not stay behind and receive rows
// that belong to something else. Both position inboxes are checked at the end, after another
// answer has passed through.
TEST(TradingAdapterRequestsE2E, RefusedSendWithdrawsItsPendingQuery) {
    Inbox<pt::PositionUpdate> refused_rows, processed;
    Inbox<pt::PositionDetailUpdate> details;
    Inbox<std::uint64_t> ids;
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    a.setPositionCallback(processed.sink());

    // -2 is returned to the adapter as if the vendor library had refused the call, so no rows will
    // follow.
    s.sim->failNextCall("ReqQryInvestorPosition", -2);
    const auto r = a.queryPositions(refused_rows.sink());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.code, -2);
    EXPECT_EQ(r.error.message, "CTP_REQUEST_REJECTED");
    EXPECT_GT(r.request_id, 0u);  // the id was drawn before the library refused the send

    // Position details are answered through the raw callback only and carry their id.
    a.setRawPositionDetailCallback(details.sink());
    const auto d = a.queryPositionDetails(ids.sink());
    ASSERT_TRUE(d.success);
    // Checked without a wait, so the id callback has to run exactly once and before the call
    // returns.
    EXPECT_EQ(ids.items(), std::vector<std::uint64_t>{d.request_id});
    // The answer may span several rows, and is_last marks its end. Checking ids earlier could miss
    // rows still to come.
    ASSERT_TRUE(details.waitFor([](const std::vector<pt::PositionDetailUpdate>& items) {
        return !items.empty() && items.back().is_last;
    }));
    for (const auto& u : details.items()) EXPECT_EQ(u.request_id, d.request_id);
    EXPECT_EQ(refused_rows.size(), 0u);
    // The detail rows must not leak into the position callback either.
    EXPECT_EQ(processed.size(), 0u);
}

TEST(TradingAdapterRequestsE2E, ExerciseOrderReferenceAndItsRefusal) {
    Inbox<pt::ErrorUpdate> exec_errors;
    Inbox<pt::ProviderError> errors;
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    a.setRawExecOrderErrorCallback(exec_errors.sink());
    a.setErrorCallback(errors.sink());

    const auto order = a.submitOrder(limitOrder("first", 3400), nullptr);
    // The reference follows from a highest used reference of 41, as in defaultSimFixture, so the
    // first order of the session gets 42.
    ASSERT_EQ(order.order_ref, "42");

    pt::ExecOrderRequest exec;
    exec.instrument_id = "rb2610";  // not an option: the broker refuses it
    exec.exchange_id = "SHFE";
    exec.volume = 1;
    exec.action_type = pt::ExecActionType::EXEC;
    exec.offset = pt::Offset::CLOSE;
    exec.hedge_flag = pt::HedgeFlag::SPECULATION;
    exec.posi_direction = pt::PositionDirection::LONG;
    std::string exec_ref;
    const auto r = a.submitExecOrder(exec, [&](const std::string& ref) { exec_ref = ref; });
    // Success means that the request was sent. The broker's refusal arrives later through the raw
    // error callback.
    EXPECT_TRUE(r.success);
    // The accepted request reports no id, so the caller has to match the later error by the
    // exercise reference.
    EXPECT_EQ(r.request_id, 0u);
    // The reference is read right after the call, so the callback must have run before it
    // returned. A caller can store the reference before an answer arrives.
    EXPECT_EQ(exec_ref, "43");  // one sequence with the orders

    ASSERT_TRUE(exec_errors.waitForCount(1));
    const auto e = exec_errors.items()[0];
    ASSERT_TRUE(e.exec_order_detail.has_value());
    EXPECT_EQ(e.exec_order_detail->exec_order_ref, "43");
    EXPECT_EQ(e.exec_order_detail->action_type, pt::ExecActionType::EXEC);
    EXPECT_EQ(e.error_id, 60);
    // Exercise-order errors do not reach the processed error callback.
    EXPECT_EQ(errors.size(), 0u);
}

TEST(TradingAdapterRequestsE2E, PasswordChangeAnswer) {
    Inbox<pt::PasswordUpdate> answers;
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    s.adapter->setRawPasswordUpdateCallback(answers.sink());
    // The call succeeds even with a wrong old password, because it reports the send and not the
    // change. The wrong attempt comes first, while pw1 is still valid for the second.
    ASSERT_TRUE(s.adapter->changePassword("u1", "wrong", "pw9").success);
    ASSERT_TRUE(answers.waitForCount(1));
    EXPECT_FALSE(answers.items()[0].success);
    EXPECT_EQ(answers.items()[0].error_id, 131);
    ASSERT_TRUE(s.adapter->changePassword("u1", "pw1", "pw9").success);
    ASSERT_TRUE(answers.waitForCount(2));
    EXPECT_TRUE(answers.items()[1].success);
    // Read from the simulated front itself, which proves that the change took effect there and was
    // not just acknowledged.
    EXPECT_EQ(s.sim->password("u1"), "pw9");
}

namespace {

// Bank, account, customer and passwords repeat u1's data in defaultSimFixture, so both places have
// to be changed together. The amount varies, which lets a test tell its transfers apart.
pt::BankTransferSubmit bankSubmit(double amount) {
    pt::BankTransferSubmit s;
    s.bank_id = "1";
    s.bank_account = "6222020200112233";
    s.currency_id = "CNY";
    s.customer_name = "张三";
    s.identified_card_no = "110101199001011234";
    s.amount = amount;
    s.fund_password = "fund1";
    s.bank_password = "bankpw1";
    return s;
}

// Both the kind and the id must match in the same update; a match of each in different updates
// does not count.
bool hasKind(const std::vector<pt::BankBusinessUpdate>& items, pt::BankBusinessKind kind,
             std::uint64_t request_id) {
    for (const auto& u : items) {
        if (u.kind == kind && u.request_id == request_id) return true;
    }
    return false;
}

}  // namespace

// A transfer the bank reverses arrives as an error of its kind, with the repeal text; the
// handler's refresh notice arrives as UNKNOWN.
TEST(TradingAdapterRequestsE2E, BankTransfersAndTheRepealedNotice) {
    // Declared first, so it captures from before the session starts until after the adapter is
    // gone.
    testutil::LogCapture log;
    Inbox<pt::BankBusinessUpdate> bank;
    Inbox<pt::ContractBankUpdate> banks;
    Inbox<std::uint64_t> ids;
    SimAdapter s;
    ASSERT_TRUE(s.ready());
    auto& a = *s.adapter;
    a.setRawBankBusinessCallback(bank.sink());
    a.setRawContractBankCallback(banks.sink());

    const auto listed = a.queryContractBanks(ids.sink());
    ASSERT_TRUE(listed.success);
    ASSERT_TRUE(banks.waitFor([](const std::vector<pt::ContractBankUpdate>& items) {
        return !items.empty() && items.back().is_last;
    }));
    // Two rows for the two banks of the fixture, so is_last sits on the second bank and no empty
    // row follows. The empty ending row appears when there is nothing to list.
    EXPECT_EQ(banks.size(), 2u);
    EXPECT_EQ(banks.items()[0].bank_name, "工商银行");
    EXPECT_EQ(banks.items()[0].request_id, listed.request_id);

    const auto done = a.submitBankToFuture(bankSubmit(100), ids.sink());
    ASSERT_TRUE(done.success);
    // The return notice may carry either 0 or the id of the request, and the test accepts both.
    ASSERT_TRUE(bank.waitFor([&](const std::vector<pt::BankBusinessUpdate>& items) {
        return hasKind(items, pt::BankBusinessKind::BANK_TO_FUTURE_RETURN, 0) ||
               hasKind(items, pt::BankBusinessKind::BANK_TO_FUTURE_RETURN, done.request_id);
    }));

    s.sim->repealNextTransfer();
    // Marks where the updates of the second transfer can begin, so the search does not look at
    // those of the first.
    const std::size_t before = bank.size();
    const auto repealed = a.submitBankToFuture(bankSubmit(50), ids.sink());
    ASSERT_TRUE(repealed.success);
    ASSERT_TRUE(bank.waitFor([&](const std::vector<pt::BankBusinessUpdate>& items) {
        for (std::size_t i = before; i < items.size(); ++i) {
            if (items[i].kind == pt::BankBusinessKind::BANK_TO_FUTURE_ERROR) return true;
        }
        return false;
    }));
    // A copy, so updates that arrive during the loop cannot change what is being indexed.
    const auto items = bank.items();
    for (std::size_t i = before; i < items.size(); ++i) {
        // Other updates of the same transfer may lie in between and are skipped. The wait above
        // has already proved that at least one error is present.
        if (items[i].kind != pt::BankBusinessKind::BANK_TO_FUTURE_ERROR) continue;
        EXPECT_EQ(items[i].error_msg, "转账已冲正");
        EXPECT_DOUBLE_EQ(items[i].trade_amount, 50.0);
        // There is no wait here, so the warning has to be logged before the update is delivered.
        // The serial number ties the line to this transfer.
        EXPECT_TRUE(log.contains("bank transfer OnRtn is repealed, plate=" +
                                 std::to_string(items[i].plate_serial)));
    }
    // One id each from the bank query and the two transfers; the reversal adds none.
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(log.count(LogLevel::WARN, "bank transfer OnRtn is repealed"), 1u);

    ASSERT_TRUE(s.sim->sendRepealNotice("u1", ctpsim::RepealNotice::BankToFutureByFuture));
    ASSERT_TRUE(bank.waitFor([](const std::vector<pt::BankBusinessUpdate>& all) {
        return hasKind(all, pt::BankBusinessKind::UNKNOWN, 0);
    }));
}
