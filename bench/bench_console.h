#pragma once

// Benchmarks that log at INFO: the logger's console lines (standard output and error) go to a
// file, so a terminal does not bound the figures; the reports go to the real standard output.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace bench_console {

class ConsoleToFile {
  public:
    explicit ConsoleToFile(const std::string& path) : path_(path) {
        const int saved = ::dup(1);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved >= 0 && file >= 0) {
            ::dup2(file, 1);
            ::dup2(file, 2);
            // Appending: a standard output redirected to a file keeps what earlier runs wrote.
            report_.open("/dev/fd/" + std::to_string(saved), std::ios::out | std::ios::app);
        }
        if (file >= 0) ::close(file);
    }
    std::ostream& report() { return report_; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::ofstream report_;
};

// Runs the selected benchmarks, reporting to the real standard output. False on bad flags.
inline bool runBenchmarks(int& argc, char** argv, ConsoleToFile& console) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&console.report());
    reporter.SetErrorStream(&console.report());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

inline Percentiles percentiles(std::vector<double> samples) {
    Percentiles out;
    if (samples.empty()) return out;
    std::sort(samples.begin(), samples.end());
    out.p50 = samples[samples.size() / 2];
    out.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return out;
}

}  // namespace bench_console
