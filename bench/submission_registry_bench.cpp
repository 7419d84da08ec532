// The pre-submit hook records every order with beginCalling and every order return moves it with
// transition, so both sit on the order path. Floor, in the same run: inserting one equal record
// into a std::map under a mutex and updating it once, with the same number already stored.

#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <string>

#include "bench_ratio.h"
#include "orders/submission_registry.h"

using namespace close_freeze;

namespace {

// Both benchmarks start from this many records, so the ratio compares stores of equal size.
constexpr int kStored = 10000;

// Only the last part varies: 7 gives "client-order-7", so distinct numbers give distinct
// identities.
SubmissionIdentity identityOf(std::uint64_t n) { return {"site", "acct", "20261214", "client-order-" + std::to_string(n)}; }

// Carries the same three values that the floor's recordOf writes into its record; keep the two
// alike.
DurableSubmissionContext contextOf(const std::string& client) {
    DurableSubmissionContext c;
    c.activity_lifecycle = "SUBMITTING";
    c.intent_id = client;
    c.intent_state = "CALLING";
    return c;
}

}  // namespace

static void BM_BeginCallingThenAccepted(benchmark::State& state) {
    SubmissionRegistry registry("unused.wal");
    std::uint64_t n = 0;
    // The counter runs on into the timed loop, whose first identity is therefore number 10000.
    // Each iteration begins an order not seen before rather than repeating a stored one.
    for (; n < kStored; ++n) {
        const auto id = identityOf(n);
        registry.beginCalling(id, "hash", "client:" + id.client_order_id, "", "MANUAL", "1", 1, 1, {},
                              contextOf(id.client_order_id));
    }
    for (auto _ : state) {
        const auto id = identityOf(n++);
        benchmark::DoNotOptimize(registry.beginCalling(id, "hash", "client:" + id.client_order_id, "", "MANUAL", "1", 1,
                                                       1, {}, contextOf(id.client_order_id)));
        // Uses the identity just begun, so one iteration covers both halves of an order's path.
        benchmark::DoNotOptimize(registry.transition(id, SubmitEvidence::RETURNED_ACCEPTED));
    }
}
BENCHMARK(BM_BeginCallingThenAccepted);

static void BM_FloorMapInsertAndUpdate(benchmark::State& state) {
    std::mutex mutex;
    std::map<SubmissionIdentity, SubmissionRecord> records;
    std::uint64_t n = 0;
    // Mirrors the arguments given to beginCalling, including the "client:" prefix of the activity
    // id, so that the floor stores comparable strings.
    auto recordOf = [](const SubmissionIdentity& id) {
        SubmissionRecord r;
        r.identity = id;
        r.payload_hash = "hash";
        r.activity_id = "client:" + id.client_order_id;
        r.source = "MANUAL";
        r.order_ref = "1";
        r.activity_lifecycle = "SUBMITTING";
        r.intent_id = id.client_order_id;
        r.intent_state = "CALLING";
        r.submit_evidence = SubmitEvidence::CALLING;
        r.record_revision = 1;
        return r;
    };
    for (; n < kStored; ++n) records.emplace(identityOf(n), recordOf(identityOf(n)));
    for (auto _ : state) {
        const auto id = identityOf(n++);
        // Taken once per iteration, it covers building the record, the insert and the update; no
        // other thread contends for it.
        std::lock_guard<std::mutex> lock(mutex);
        // The key is always new here, so emplace inserts; for an existing key it would keep the
        // old record and return that one.
        auto it = records.emplace(id, recordOf(id)).first;
        it->second.submit_evidence = SubmitEvidence::RETURNED_ACCEPTED;
        // Goes from the 1 set by recordOf to 2, standing for the single update after the insert.
        it->second.record_revision = 2;
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_FloorMapInsertAndUpdate);

int main(int argc, char** argv) {
    // The names are matched as text, the measured benchmark before its floor, so renaming either
    // function means changing this pair too.
    return bench_ratio::runWithRatios(argc, argv, {{"BM_BeginCallingThenAccepted", "BM_FloorMapInsertAndUpdate"}});
}
