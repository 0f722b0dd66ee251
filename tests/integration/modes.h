// What the soak programs share around a run: the modes that a test runs a soak in, the options
// of a mode with what the environment says, and the report of a run.
#pragma once

#include <cstdint>
#include <ostream>

#include "tests/integration/soak.h"

namespace vekt::soak {

struct Mode {
  const char* name;
  bool secure, async, local;
  uint64_t seed;  // Unless SOAK_SEED says otherwise.
};

inline void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

// The options of a mode, with what SOAK_SEED, SOAK_SECONDS, SOAK_RECORD and SOAK_REPLAY say, and
// the command that repeats the running test.
SoakOptions OptionsOf(const Mode& mode);

// Prints the run's summary and its faults, and fails the running test for each of its failures.
void Report(const Mode& mode, const SoakOptions& options, const SoakResult& result);

}  // namespace vekt::soak
