// The order-replace tracker's share of delivering an order event: the snapshot kept, the
// "order.update" text written and handed to the broadcast, then the tracker's step (tasks
// judged on a final report, final orders pruned), with 0 and with 20 replacements waiting for their
// cancels. Floor of the same run: the same delivery without the tracker's step. Working and
// final reports are measured apart: a final one makes the tracker look at every task. Log level
// WARN (as in production); the ratios are printed at the end of the run.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench_ratio.h"
#include "events/event_messages.h"
#include "infra/logger.h"
#include "jobs/order_replace_tracker.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;

std::size_t g_bytes = 0;

// A SELL CLOSE of rb2605 from front 1, session 7, working or cancelled with volume left.
gt::OrderUpdateEvent closeReport(int n, bool final) {
    gt::OrderUpdateEvent e;
    e.provider_id = "ctp";
    e.provider_session_id = "sim:u1";
    e.account_id = "u1";
    e.client_order_id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n);
    e.instrument_id = "rb2605";
    e.exchange_id = "SHFE";
    e.direction = pt::Direction::SELL;
    e.offset = pt::Offset::CLOSE;
    e.hedge_flag = pt::HedgeFlag::SPECULATION;
    e.price = 3600;
    e.volume_total_original = 3;
    e.volume_remaining = 3;
    e.order_status = final ? pt::OrderStatus::CANCELED : pt::OrderStatus::SUBMITTED;
    e.order_terminal = final;
    e.order_submit_status = pt::OrderSubmitStatus::ACCEPTED;
    e.status_msg = final ? "已撤单" : "未成交";
    e.order_ref = std::to_string(100 + n);
    e.order_sys_id = "      " + std::to_string(200000 + n);
    e.front_id = 1;
    e.session_id = 7;
    e.insert_time = "09:01:02";
    e.insert_date = "20261214";
    e.trading_day = "20261214";
    e.order_lifecycle = final ? "TERMINAL" : "ACTIVE";
    return e;
}

// The tracker with `tasks` replacements registered, each cancelling its own working close.
struct WaitingTasks {
    explicit WaitingTasks(int tasks) : tracker(hooks()) {
        for (int i = 0; i < tasks; ++i) {
            const gt::OrderUpdateEvent target = closeReport(i, false);
            tracker.advanceOrderReplaceTasks(target);
            const std::string id = "bench-" + std::to_string(i);
            const nlohmann::json request = {
                {"type", "order.replace"},
                {"req_id", id},
                {"data",
                 {{"replace_intent_id", id},
                  {"cancel_order_ids", {target.client_order_id}},
                  {"new_order",
                   {{"client_order_id", "new-" + id},
                    {"instrument_id", "rb2605"},
                    {"exchange_id", "SHFE"},
                    {"direction", "SELL"},
                    {"offset", "CLOSE"},
                    {"price", 3650},
                    {"volume", 3}}}}}};
            tracker.handleOrderReplace(request, id);
        }
    }
    static OrderReplaceTracker::Hooks hooks() {
        OrderReplaceTracker::Hooks h;
        h.submissionGateRejectCode = [](std::string*, std::string*) { return 0; };
        h.cancelOrder = [](const gt::CancelOrderRequest&, std::string*) { return 0; };
        h.broadcast = [](const std::string& text) { g_bytes += text.size(); };
        return h;
    }
    OrderReplaceTracker tracker;
};

void deliver(const gt::OrderUpdateEvent& e) {
    g_bytes += ws_events::orderUpdateMessage(e, InfoRateEngine::InstrumentStat{}).size();
}

// Args: tasks waiting, final report (0/1).
void BM_OrderUpdateWithTrackerStep(benchmark::State& state) {
    Logger::instance().init("", "WARN");
    WaitingTasks waiting(static_cast<int>(state.range(0)));
    if (waiting.tracker.taskCount() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("tasks not registered");
        return;
    }
    const gt::OrderUpdateEvent report = closeReport(9999, state.range(1) != 0);
    for (auto _ : state) {
        // As the server does: recorded before the text goes out, its tasks advanced after.
        const std::string key = waiting.tracker.recordOrderSnapshot(report);
        deliver(report);
        waiting.tracker.advanceRecordedOrder(report, key);
    }
    if (waiting.tracker.taskCount() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("a waiting task ended");
    }
    benchmark::DoNotOptimize(g_bytes);
}

// Arg: final report (0/1).
void BM_OrderUpdateFloor(benchmark::State& state) {
    Logger::instance().init("", "WARN");
    const gt::OrderUpdateEvent report = closeReport(9999, state.range(0) != 0);
    for (auto _ : state) deliver(report);
    benchmark::DoNotOptimize(g_bytes);
}

BENCHMARK(BM_OrderUpdateWithTrackerStep)
    ->ArgNames({"tasks", "final"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({20, 0})
    ->Args({20, 1});
BENCHMARK(BM_OrderUpdateFloor)->ArgName("final")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::runWithRatios(
        argc, argv,
        {{"BM_OrderUpdateWithTrackerStep/tasks:0/final:0", "BM_OrderUpdateFloor/final:0"},
         {"BM_OrderUpdateWithTrackerStep/tasks:0/final:1", "BM_OrderUpdateFloor/final:1"},
         {"BM_OrderUpdateWithTrackerStep/tasks:20/final:0", "BM_OrderUpdateFloor/final:0"},
         {"BM_OrderUpdateWithTrackerStep/tasks:20/final:1", "BM_OrderUpdateFloor/final:1"}});
}
