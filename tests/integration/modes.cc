/*
 * Turns a mode and the environment into a soak's options, and the soak's result into the running
 * test's outcome. OptionsOf must run inside a test, whose name it puts into the repeat command;
 * Report later prints that command with each failure.
 */
#include "tests/integration/modes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vekt::soak {
namespace {

// An empty variable counts as unset, so SOAK_SEED= keeps the mode's seed.
const char* Variable(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

SoakOptions OptionsOf(const Mode& mode) {
  SoakOptions options = {.secure = mode.secure, .async = mode.async, .local = mode.local};
  options.seed = Variable("SOAK_SEED") ? std::stoull(Variable("SOAK_SEED")) : mode.seed;
  if (Variable("SOAK_SECONDS")) options.seconds = std::stod(Variable("SOAK_SECONDS"));
  // Absolute paths keep the repeat command valid from another working directory.
  if (Variable("SOAK_RECORD")) options.record = std::filesystem::absolute(Variable("SOAK_RECORD"));
  if (Variable("SOAK_REPLAY")) options.replay = std::filesystem::absolute(Variable("SOAK_REPLAY"));
  // The seed still drives the work; the faults come from the record when there is one.
  const std::string& record = !options.replay.empty() ? options.replay : options.record;
  // A run with SOAK_RECORD=/tmp/r is repeated with SOAK_REPLAY=/tmp/r; given both, the replayed
  // file is named.
  options.repeat = (record.empty() ? "" : "SOAK_REPLAY=" + record + " ") +
                   "SOAK_SEED=" + std::to_string(options.seed) +
                   " SOAK_SECONDS=" + std::to_string(options.seconds) + " " +
                   std::filesystem::read_symlink("/proc/self/exe").string() + " --gtest_filter=" +
                   testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                   testing::UnitTest::GetInstance()->current_test_info()->name();
  return options;
}

void Report(const Mode& mode, const SoakOptions& options, const SoakResult& result) {
  printf("soak %s seed %llu: %s\n", mode.name, static_cast<unsigned long long>(options.seed),
         result.summary.c_str());
  printf("faults passed: %llu\n", static_cast<unsigned long long>(result.faults));
  // These failures are non-fatal, so all are listed and the checks below still run.
  for (const std::string& failure : result.failures) {
    ADD_FAILURE() << failure << "\nseed " << options.seed << "; repeat with:\n" << options.repeat;
  }
  // A run that did nothing must not pass for lack of failures.
  EXPECT_GT(result.operations, 0);
  EXPECT_GT(result.faults, 0) << "no fault was dealt out: the chaos rules no longer match";
}

}  // namespace vekt::soak
