// The soak in each mode, and the table and stream soaks plain and secure, for a few seconds with a
// fixed seed. SOAK_SEED and SOAK_SECONDS make it run another seed or longer; `./dev soak` does that
// round after round. SOAK_RECORD=FILE writes the faults to FILE in the order that they were dealt
// out, and SOAK_REPLAY=FILE deals out those of such a file again, to the same calls as far as the
// run's timing lets them be the same.
#include "tests/integration/soak.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

namespace vekt::soak {
namespace {

struct Mode {
  const char* name;
  bool secure, async, local;
  uint64_t seed;  // Unless SOAK_SEED says otherwise.
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class Soak : public testing::TestWithParam<Mode> {};

const char* Variable(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The options of a mode, with what the environment says.
SoakOptions OptionsOf(const Mode& mode) {
  SoakOptions options = {.secure = mode.secure, .async = mode.async, .local = mode.local};
  options.seed = Variable("SOAK_SEED") ? std::stoull(Variable("SOAK_SEED")) : mode.seed;
  if (Variable("SOAK_SECONDS")) options.seconds = std::stod(Variable("SOAK_SECONDS"));
  if (Variable("SOAK_RECORD")) options.record = std::filesystem::absolute(Variable("SOAK_RECORD"));
  if (Variable("SOAK_REPLAY")) options.replay = std::filesystem::absolute(Variable("SOAK_REPLAY"));
  // The seed still drives the work; the faults come from the record when there is one.
  const std::string& record = !options.replay.empty() ? options.replay : options.record;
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
  for (const std::string& failure : result.failures) {
    ADD_FAILURE() << failure << "\nseed " << options.seed << "; repeat with:\n" << options.repeat;
  }
  EXPECT_GT(result.operations, 0);
  EXPECT_GT(result.faults, 0) << "no fault was dealt out: the chaos rules no longer match";
}

TEST_P(Soak, KeepsWhatItAcknowledgedAndReadsNothingWrong) {
  const SoakOptions options = OptionsOf(GetParam());
  Report(GetParam(), options, RunSoak(options));
}

INSTANTIATE_TEST_SUITE_P(Modes, Soak,
                         testing::Values(Mode{"plain_sync_socket", false, false, false, 11},
                                         Mode{"plain_sync_shmem", false, false, true, 12},
                                         Mode{"plain_async_socket", false, true, false, 13},
                                         Mode{"plain_async_shmem", false, true, true, 14},
                                         Mode{"secure_sync_socket", true, false, false, 15},
                                         Mode{"secure_sync_shmem", true, false, true, 16},
                                         Mode{"secure_async_socket", true, true, false, 17},
                                         Mode{"secure_async_shmem", true, true, true, 18}),
                         [](const testing::TestParamInfo<Mode>& info) { return info.param.name; });

class TableSoak : public testing::TestWithParam<Mode> {};

TEST_P(TableSoak, KeepsWhatItAcknowledgedAndReadsNothingWrong) {
  const SoakOptions options = OptionsOf(GetParam());
  Report(GetParam(), options, RunTableSoak(options));
}

INSTANTIATE_TEST_SUITE_P(Tables, TableSoak,
                         testing::Values(Mode{"table_plain", false, false, false, 21},
                                         Mode{"table_secure", true, false, false, 22}),
                         [](const testing::TestParamInfo<Mode>& info) { return info.param.name; });

// A put whose rows the servers drop while they answer that they took them, so that its flush
// reports success, is what the soak exists to find.
TEST(TableSoakPlant, FindsARowThatAFlushDropped) {
  SoakOptions options = OptionsOf({"table_plant", false, false, false, 23});
  options.plantDroppedRow = true;
  const SoakResult result = RunTableSoak(options);
  ASSERT_FALSE(result.failures.empty()) << result.summary;
  bool found = false;
  for (const std::string& failure : result.failures) {
    found |= failure.find("differs from the model") != std::string::npos ||
             failure.find("is missing") != std::string::npos;
  }
  EXPECT_TRUE(found) << testing::PrintToString(result.failures);
}

class StreamSoak : public testing::TestWithParam<Mode> {};

TEST_P(StreamSoak, KeepsWhatItAcknowledgedAndHandsItToEachGroup) {
  const SoakOptions options = OptionsOf(GetParam());
  Report(GetParam(), options, RunStreamSoak(options));
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamSoak,
                         testing::Values(Mode{"stream_plain", false, false, false, 31},
                                         Mode{"stream_secure", true, false, false, 32}),
                         [](const testing::TestParamInfo<Mode>& info) { return info.param.name; });

// A put whose messages the servers drop while they answer that they stored them, so that the
// records' callbacks report success, is what the stream soak exists to find.
TEST(StreamSoakPlant, FindsARecordThatAPutLost) {
  SoakOptions options = OptionsOf({"stream_plant", false, false, false, 33});
  options.plantLostRecord = true;
  const SoakResult result = RunStreamSoak(options);
  ASSERT_FALSE(result.failures.empty()) << result.summary;
  bool found = false;
  for (const std::string& failure : result.failures) {
    found |= failure.find("the record is nowhere") != std::string::npos;
  }
  EXPECT_TRUE(found) << testing::PrintToString(result.failures);
}

}  // namespace
}  // namespace vekt::soak
