#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace vekt::bench {

// Two benchmarks of one program, by their full names, and the least ratio of our speed to the
// baseline's that we aim for ("at most twice as slow" is 0.5; 0 sets no target). Speed is bytes or
// items per second where both report one, otherwise iterations per second of real time. A name
// "NAME@COUNTER" takes that counter, a rate, of the run NAME instead: so one run can measure both
// sides in turn, and the ratio is read within its fastest repetition.
//
//   const Comparison kArena("arena vs malloc", "BM_Arena", "BM_Malloc", 1.0);
struct Comparison {
  Comparison(const char* name, const char* ours, const char* baseline, double target);

  const char* name;
  const char* ours;
  const char* baseline;
  double target;
};

// Reports, as the counter "allocs", how often the whole process called operator new per iteration
// while this object lived. Put it just before the measured loop.
class CountAllocations {
 public:
  explicit CountAllocations(benchmark::State& state);
  ~CountAllocations();

 private:
  benchmark::State& state_;
  uint64_t start_;
};

}  // namespace vekt::bench
