// Runs a program's benchmarks in a sandbox, then prints one "compare:" line per Comparison.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/compare.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::bench {
namespace {

// A number and not a flag, since each thread of a benchmark may hold its own CountAllocations.
// Both atomics are constant-initialized, so operator new can read them even while other static
// objects are being constructed.
std::atomic<int> g_counting;
// Only ever grows; each CountAllocations takes the difference from its own starting value.
std::atomic<uint64_t> g_allocations;

// A function-local static, so the list exists whenever a Comparison at namespace scope registers
// itself, whatever the order in which files are initialized.
std::vector<const Comparison*>& Comparisons() {
  static std::vector<const Comparison*> all;
  return all;
}

// Prints runs to the console as usual and keeps one run per benchmark name, from which Print draws
// the comparisons once everything has run.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      failed_ |= run.error_occurred;
      // Aggregates such as mean and median are left out, so only measured repetitions compete for
      // the place in runs_.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // With --benchmark_repetitions, the fastest repetition stands for the benchmark: on a shared
      // machine, noise only ever slows a run down.
      const auto [kept, fresh] = runs_.try_emplace(run.benchmark_name(), run);
      // Repetitions at 900, 950 and 920 MB/s leave the one at 950.
      if (!fresh && SpeedOf(run) > SpeedOf(kept->second)) kept->second = run;
    }
  }

  // Returns false if one of the two did not run.
  bool Print(const Comparison& c) const {
    const auto [oursName, oursCounter] = Split(c.ours);
    const auto [baselineName, baselineCounter] = Split(c.baseline);
    const auto ours = runs_.find(oursName), baseline = runs_.find(baselineName);
    if (ours == runs_.end() || baseline == runs_.end()) return false;
    Speeds speeds = SpeedsOf(ours->second, baseline->second);
    // Counters replace the measure only if both names carry one; otherwise the result of SpeedsOf
    // stands.
    if (!oursCounter.empty() && !baselineCounter.empty()) {
      if (!ours->second.counters.contains(oursCounter) ||
          !baseline->second.counters.contains(baselineCounter)) {
        return false;
      }
      speeds = {ours->second.counters.at(oursCounter) / 1e6,
                baseline->second.counters.at(baselineCounter) / 1e6, "M/s"};
    }
    const double ratio = speeds.ours / speeds.baseline;
    printf("compare: %-46s %10.4g %-5s %10.4g %-5s %7.2f", c.name, speeds.ours, speeds.unit,
           speeds.baseline, speeds.unit, ratio);
    // With a target of 0.8, 3500 against 5000 MB/s gives 0.70 and is marked as missed. This only
    // changes the printed line: the function still returns true and the exit status is unaffected.
    if (c.target > 0) printf(" %7.2f%s", c.target, ratio < c.target ? "  missed" : "");
    printf("\n");
    return true;
  }

  bool failed() const { return failed_; }

 private:
  struct Speeds {
    double ours, baseline;
    const char* unit;
  };

  // "NAME@COUNTER" names a counter of the run NAME: two sides measured in one run, each a rate.
  static std::pair<std::string, std::string> Split(const std::string& name) {
    // Splits at the first '@': "Run@hits" becomes "Run" and "hits".
    const size_t at = name.find('@');
    if (at == std::string::npos) return {name, ""};
    return {name.substr(0, at), name.substr(at + 1)};
  }

  // The same measure for every repetition of one benchmark.
  static double SpeedOf(const Run& run) {
    for (const char* counter : {"bytes_per_second", "items_per_second"}) {
      if (run.counters.contains(counter)) return run.counters.at(counter);
    }
    return run.iterations / run.real_accumulated_time;
  }

  // A rate is used only if both runs have it, bytes before items. If one has only bytes and the
  // other only items, both fall back to iterations over real seconds: 10,000,000 in 0.5 s is 20
  // Mop/s.
  static Speeds SpeedsOf(const Run& a, const Run& b) {
    for (const auto& [counter, unit] :
         {std::pair{"bytes_per_second", "MB/s"}, std::pair{"items_per_second", "Mop/s"}}) {
      if (a.counters.contains(counter) && b.counters.contains(counter)) {
        return {a.counters.at(counter) / 1e6, b.counters.at(counter) / 1e6, unit};
      }
    }
    return {a.iterations / a.real_accumulated_time / 1e6,
            b.iterations / b.real_accumulated_time / 1e6, "Mop/s"};
  }

  std::map<std::string, Run> runs_;
  bool failed_ = false;
};

}  // namespace

Comparison::Comparison(const char* name, const char* ours, const char* baseline, double target)
    : name(name), ours(ours), baseline(baseline), target(target) {
  // Only the pointer is stored, so a Comparison must live until main has printed it, as a
  // namespace-scope constant does.
  Comparisons().push_back(this);
}

CountAllocations::CountAllocations(benchmark::State& state) : state_(state), start_(g_allocations) {
  ++g_counting;
}

CountAllocations::~CountAllocations() {
  --g_counting;
  const double count = g_allocations - start_;
  // The library sums counters over a benchmark's threads, and the count already covers the whole
  // process, so only one thread may report it. kAvgIterations then divides: 3000 allocations in
  // 1000 iterations show as 3.
  if (state_.thread_index() == 0) {
    state_.counters["allocs"] = {count, benchmark::Counter::kAvgIterations};
  }
}

}  // namespace vekt::bench

// Replaces the global operator new for the whole program. While nothing is counting, the extra
// cost is one relaxed load.
void* operator new(size_t size) {
  if (vekt::bench::g_counting.load(std::memory_order_relaxed) > 0) ++vekt::bench::g_allocations;
  if (void* memory = malloc(size)) return memory;
  throw std::bad_alloc();
}
// Both forms of delete must use free, because the memory comes from malloc above.
[[gnu::noinline]] void operator delete(void* memory) noexcept { free(memory); }
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept { free(memory); }

int main(int argc, char** argv) {
  vekt::test::EnterSandbox();
  benchmark::Initialize(&argc, argv);
  vekt::bench::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string filter = benchmark::GetBenchmarkFilter();
  const bool ranAll = filter.empty() || filter == ".";
  bool failed = reporter.failed();
  for (const vekt::bench::Comparison* comparison : vekt::bench::Comparisons()) {
    // Print is called first so that comparisons also appear in filtered runs. A missing benchmark
    // is an error only in a full run, where it means a name that matches nothing usable; under a
    // filter it is expected.
    if (!reporter.Print(*comparison) && ranAll) {
      fprintf(stderr, "\"%s\" names a benchmark that did not run\n", comparison->name);
      failed = true;
    }
  }
  return failed;
}
