// Random trading days through the real binary and a real client, refereed by the simulated
// front's own listing. A few fixed seeds run with the suite; `make soak` runs random seeds for
// as long as it is given (SOAK_MINUTES, SOAK_SEED, SOAK_STEPS, SOAK_ENABLE_ALL, SOAK_REPORT;
// SOAK_FAVOUR; SOAK_TRANSCRIPT=<path> keeps a failed run's client messages in <path>.<seed>).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>

#include "soak/soak_run.h"

namespace {

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// What a run did, in the report's words; with the command that replays a failed run.
std::string runReport(const soak::Soak& run) {
    std::ostringstream out;
    out << "seed " << run.seed() << ": " << run.steps() << " steps, " << run.checksRun()
        << " checks, " << run.splitCorrections() << " live splits corrected";
    if (run.breaks().empty()) return out.str() + ", every invariant held\n";
    out << ", FAILED\n";
    for (const auto& b : run.breaks()) out << "  broke " << b.invariant << ": " << b.detail << "\n";
    out << " last steps:\n" << run.lastSteps();
    out << " replay: SOAK_SEED=" << run.seed() << " SOAK_STEPS=" << run.steps()
        << (envOr("SOAK_ENABLE_ALL", "") == "1" ? " SOAK_ENABLE_ALL=1" : "")
        << (envOr("SOAK_FAVOUR", "").empty() ? "" : " SOAK_FAVOUR=" + envOr("SOAK_FAVOUR", "")) << " make soak\n";
    return out.str();
}

// Runs one seed for `steps` steps, or until `until` passes; false when an invariant broke.
bool runSeed(soak::Soak& run, int steps, std::chrono::steady_clock::time_point until) {
    if (!run.begin()) return false;
    while (run.steps() < steps && std::chrono::steady_clock::now() < until) {
        if (!run.step()) break;
    }
    if (run.breaks().empty()) run.finish();
    const std::string transcript = envOr("SOAK_TRANSCRIPT", "");
    if (!run.breaks().empty() && !transcript.empty())
        run.writeTranscript(transcript + "." + std::to_string(run.seed()));
    return run.breaks().empty();
}

// The CI seeds: short days with the step kinds every branch passes.
class OrvexSoak : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(OrvexSoak, EveryInvariantHoldsThroughASeededDay) {
    soak::Soak run(GetParam(), envOr("SOAK_ENABLE_ALL", "") == "1");
    const bool held = runSeed(run, 30, std::chrono::steady_clock::time_point::max());
    std::cout << runReport(run) << "steps:\n" << run.lastSteps() << "comparisons by invariant:\n" << run.tally().report();
    EXPECT_TRUE(held) << runReport(run);
}

// Every invariant that can fail a run is named in the report's list and counted where it
// compares, so that a run shows what it compared and names what compared nothing.
TEST(OrvexSoakNames, EveryInvariantThatCanFailARunIsListedAndCounted) {
    const std::string dir = std::string(ORVEX_SOURCE_DIR) + "/tests/app/main/soak";
    std::string sources;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".h") sources += testutil::readFile(e.path().string());
    const auto& listed = soak::invariantNames();
    // The name of every break the soak can raise: `fail({"<name>"`, `push_back({"<name>"`, ...
    const auto isName = [](const std::string& n) {
        return n.find('.') != std::string::npos &&
               n.find_first_not_of("abcdefghijklmnopqrstuvwxyz_.") == std::string::npos;
    };
    std::set<std::string> failed;
    for (const std::string opener : {"fail({\"", "push_back({\"", "return {{\"", "Break{\""}) {
        for (auto at = sources.find(opener); at != std::string::npos; at = sources.find(opener, at + 1)) {
            const auto from = at + opener.size();
            const std::string name = sources.substr(from, sources.find('"', from) - from);
            if (isName(name)) failed.insert(name);
        }
    }
    ASSERT_GT(failed.size(), 50u) << "the openers no longer find the soak's breaks";
    for (const auto& name : failed) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end())
            << name << " can fail a run but is not in invariantNames()";
        // Counted where some `compared(...)` call names it (a choice of names included).
        bool counted = false;
        std::istringstream lines(sources);
        for (std::string line; !counted && std::getline(lines, line);)
            counted = (line.find("compared(") != std::string::npos || line.find("countSince(") != std::string::npos) &&
                      line.find("\"" + name + "\"") != std::string::npos;
        EXPECT_TRUE(counted) << name << " can fail a run but is never counted";
    }
}

INSTANTIATE_TEST_SUITE_P(CiSeeds, OrvexSoak, ::testing::Values(std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}));

// One seed on the plain demo fixture (SOAK_FIXTURE=demo), as the demo trades on it, rather than
// the soak's own rates and yesterday's lots.
TEST(OrvexSoakDemoFixture, EveryInvariantHoldsThroughASeededDayOnThePlainDemo) {
    ::setenv("SOAK_FIXTURE", "demo", 1);
    soak::Soak run(4, envOr("SOAK_ENABLE_ALL", "") == "1");
    const bool held = runSeed(run, 15, std::chrono::steady_clock::time_point::max());
    ::unsetenv("SOAK_FIXTURE");
    std::cout << runReport(run) << "steps:\n" << run.lastSteps() << "comparisons by invariant:\n" << run.tally().report();
    EXPECT_TRUE(held) << runReport(run);
}

// The fixed day: the edges where last fixes live (two closes on a close-today-first exchange,
// yesterday's lots all closed before a re-login and a restart, a refused cancel after a
// re-login, a fill during held position details), each checked at its quiet point.
TEST(OrvexSoakScripted, EveryInvariantHoldsThroughTheFixedDay) {
    soak::Soak run(1, envOr("SOAK_ENABLE_ALL", "") == "1");
    bool held = run.begin();
    if (held) {
        run.script();
        if (run.breaks().empty()) run.finish();
        held = run.breaks().empty();
    }
    std::cout << runReport(run) << "steps:\n" << run.lastSteps() << "comparisons by invariant:\n" << run.tally().report();
    EXPECT_TRUE(held) << runReport(run);
}

// Every step kind at least once with the suite: the kinds in table order, split into parts that
// run side by side; each part starts from a small day (orders working and filled, a stop, a
// subscription) so that its kinds find something to act on.
constexpr int kTourParts = 6;

class OrvexSoakTour : public ::testing::TestWithParam<int> {};

TEST_P(OrvexSoakTour, EveryStepKindHoldsEveryInvariant) {
    soak::Soak run(static_cast<std::uint64_t>(1000 + GetParam()), envOr("SOAK_ENABLE_ALL", "") == "1");
    static const std::vector<std::string> prelude = {
        "order.open.cross", "order.open.cross", "order.open.rest", "order.open.rest", "order.close.rest",
        "stop.create",      "stop.create",      "md.subscribe",    "exercise.insert"};
    std::vector<std::string> kinds;
    const auto& all = soak::Soak::kinds();
    for (std::size_t i = static_cast<std::size_t>(GetParam()); i < all.size(); i += kTourParts)
        if (run.runs(all[i])) kinds.push_back(all[i].name);
    bool held = run.begin();
    for (const auto& name : prelude) held = held && run.step(name);
    for (const auto& name : kinds) held = held && run.step(name);
    if (held) run.finish();
    held = held && run.breaks().empty();
    const std::string transcript = envOr("SOAK_TRANSCRIPT", "");
    if (!held && !transcript.empty()) run.writeTranscript(transcript + ".tour" + std::to_string(GetParam()));
    std::cout << runReport(run) << "steps:\n" << run.lastSteps() << "comparisons by invariant:\n" << run.tally().report();
    EXPECT_TRUE(held) << runReport(run);
}

INSTANTIATE_TEST_SUITE_P(Parts, OrvexSoakTour, ::testing::Range(0, kTourParts));

// `make soak`: random seeds until SOAK_MINUTES (default 1) pass, or the one SOAK_SEED; each seed
// runs up to SOAK_STEPS steps (default 200). The report goes to SOAK_REPORT (default
// soak-report.txt): steps by kind, then per invariant the comparisons made and those skipped,
// by reason, and the invariants that compared nothing.
TEST(OrvexSoakRandom, DISABLED_RandomSeedsForTheGivenMinutes) {
    const std::string fixedSeed = envOr("SOAK_SEED", "");
    // A replayed seed runs its steps whatever they take.
    const auto minutes = std::stod(envOr("SOAK_MINUTES", fixedSeed.empty() ? "1" : "600"));
    const int steps = std::stoi(envOr("SOAK_STEPS", "200"));
    const bool all = envOr("SOAK_ENABLE_ALL", "") == "1";
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds(static_cast<long>(minutes * 60000));
    std::random_device device;
    std::map<std::string, int> byKind, idleByKind;
    soak::Tally tally;
    std::string report;
    int runs = 0, failures = 0, checks = 0;
    do {
        const std::uint64_t seed =
            fixedSeed.empty() ? (static_cast<std::uint64_t>(device()) << 16) ^ device()
                              : std::stoull(fixedSeed);
        soak::Soak run(seed, all);
        if (!runSeed(run, steps, until)) ++failures;
        ++runs;
        checks += run.checksRun();
        tally.add(run.tally());
        for (const auto& k : run.stepsByKind()) byKind[k.first] += k.second;
        for (const auto& k : run.idleByKind()) idleByKind[k.first] += k.second;
        report += runReport(run);
        std::cout << runReport(run) << std::flush;
    } while (fixedSeed.empty() && std::chrono::steady_clock::now() < until);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - start);
    std::ostringstream summary;
    summary << "soak: " << runs << " seeds, " << took.count() / 60.0 << " minutes, " << checks
            << " quiet-point checks, " << failures << " failed"
            << (all || soak::knownOpenSteps().empty() ? " (every step kind)"
                                                      : " (known-open step kinds left out)")
            << "\nsteps by kind (that acted; in brackets those that found nothing to act on):\n";
    std::set<std::string> kinds;
    for (const auto& k : byKind) kinds.insert(k.first);
    for (const auto& k : idleByKind) kinds.insert(k.first);
    for (const auto& k : kinds) {
        summary << "  " << k << " " << (byKind.count(k) ? byKind.at(k) : 0);
        if (idleByKind.count(k)) summary << " (" << idleByKind.at(k) << ")";
        summary << "\n";
    }
    summary << "comparisons by invariant:\n" << tally.report();
    report = summary.str() + report;
    std::ofstream(envOr("SOAK_REPORT", "soak-report.txt")) << report;
    std::cout << summary.str();
    EXPECT_EQ(failures, 0) << report;
}

}  // namespace
