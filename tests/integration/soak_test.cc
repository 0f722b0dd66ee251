// The soak in each mode, the stream, tier and embedding soaks plain and secure, for a few seconds
// with a fixed seed (the table soak is tables/). SOAK_SEED and SOAK_SECONDS make it run another
// seed or longer; `./dev soak` does that round after round. SOAK_RECORD=FILE writes the faults to
// FILE in the order that they were dealt out, and SOAK_REPLAY=FILE deals out those of such a file
// again, to the same calls as far as the run's timing lets them be the same.
#include "tests/integration/soak.h"

#include <gtest/gtest.h>

#include "tests/integration/modes.h"

namespace vekt::soak {
namespace {

class Soak : public testing::TestWithParam<Mode> {};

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
  EXPECT_TRUE(found) << testing::PrintToString(result.failures) << "\n" << result.summary;
}

class TierSoak : public testing::TestWithParam<Mode> {};

TEST_P(TierSoak, ReadsBackEveryByteThatTheTierHolds) {
  const SoakOptions options = OptionsOf(GetParam());
  Report(GetParam(), options, RunTierSoak(options));
}

INSTANTIATE_TEST_SUITE_P(Tiers, TierSoak,
                         testing::Values(Mode{"tier_plain", false, false, false, 41},
                                         Mode{"tier_secure", true, false, false, 42}),
                         [](const testing::TestParamInfo<Mode>& info) { return info.param.name; });

class EmbedSoak : public testing::TestWithParam<Mode> {};

TEST_P(EmbedSoak, EveryEntryOfTheServerEndsOnceAndAsItsModelSays) {
  const SoakOptions options = OptionsOf(GetParam());
  Report(GetParam(), options, RunEmbedSoak(options));
}

INSTANTIATE_TEST_SUITE_P(Embedding, EmbedSoak,
                         testing::Values(Mode{"embed_plain", false, false, false, 51},
                                         Mode{"embed_secure", true, false, false, 52}),
                         [](const testing::TestParamInfo<Mode>& info) { return info.param.name; });

// A cluster that the servers describe as never written reads as zeros: the tier soak must call
// those bytes wrong. The loss is planted before the faults begin, so no timing decides whether a
// read meets it.
TEST(TierSoakPlant, FindsTheZerosOfALostCluster) {
  SoakOptions options = OptionsOf({"tier_plant", false, false, false, 43});
  options.plantLostCluster = true;
  const SoakResult result = RunTierSoak(options);
  ASSERT_FALSE(result.failures.empty()) << result.summary;
  bool found = false;
  for (const std::string& failure : result.failures) {
    found |= failure.find("/cold/w0/f0") != std::string::npos &&
             failure.find("differ from the") != std::string::npos;
  }
  EXPECT_TRUE(found) << testing::PrintToString(result.failures);
}

// A write that the file server answers as done and never stores is what the embedding soak exists
// to find: the server's read of those bytes must call them wrong. The loss is planted in the last
// mix, on the healthy cluster, and no mix runs under faults before it, whose own failures would
// hide whether the plant is found.
TEST(EmbedSoakPlant, FindsAWriteAnsweredAsDoneAndDropped) {
  SoakOptions options = OptionsOf({"embed_plant", false, false, false, 53});
  options.seconds = 0;
  options.plantDroppedWrite = true;
  const SoakResult result = RunEmbedSoak(options);
  ASSERT_FALSE(result.failures.empty()) << result.summary;
  bool found = false;
  for (const std::string& failure : result.failures) {
    found |= failure.find("the mix of seed " + std::to_string(options.seed * 1000)) == 0 &&
             failure.find("read's") != std::string::npos;
  }
  EXPECT_TRUE(found) << testing::PrintToString(result.failures);
}

// Once the cluster is healthy, a call that goes on for longer than the soak allows fails it: a read
// of the last mix held past that limit must be called too slow. As above, no mix runs before it.
TEST(EmbedSoakPlant, FindsACallTooSlowOnAHealthyCluster) {
  SoakOptions options = OptionsOf({"embed_plant", false, false, false, 54});
  options.seconds = 0;
  options.plantSlowRead = true;
  const SoakResult result = RunEmbedSoak(options);
  ASSERT_FALSE(result.failures.empty()) << result.summary;
  bool found = false;
  for (const std::string& failure : result.failures) {
    found |= failure.find("no callback of read") != std::string::npos &&
             failure.find("timed out") != std::string::npos;
  }
  EXPECT_TRUE(found) << testing::PrintToString(result.failures);
}

}  // namespace
}  // namespace vekt::soak
