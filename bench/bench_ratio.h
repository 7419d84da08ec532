#pragma once

// Benchmarks measured against a floor of the same run: after the runs, one line per pair,
// "<name>: <ns> ns, floor <ns> ns, ratio <value / floor>".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_ratio {

struct Pair {
    std::string measured;  // full run names, arguments included ("BM_Apply/100")
    std::string floor;
};

// Keeps each run's time by its name.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// Runs the selected benchmarks and prints the ratio of every pair whose two sides both ran.
inline int runWithRatios(int argc, char** argv, const std::vector<Pair>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const Pair& pair : pairs) {
        const auto value = reporter.ns.find(pair.measured);
        const auto floor = reporter.ns.find(pair.floor);
        if (value == reporter.ns.end() || floor == reporter.ns.end() || floor->second <= 0) continue;
        std::printf("%s: %.1f ns, floor %.1f ns, ratio %.2f\n", pair.measured.c_str(), value->second,
                    floor->second, value->second / floor->second);
    }
    return 0;
}

}  // namespace bench_ratio
