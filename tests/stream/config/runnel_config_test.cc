// Streams configuration: every settable key through its parser and bound, the printed text, and a
// copy's independence from its source.
#include "stream/config/runnel_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/murmur_hash.h"

namespace vekt::fs {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Captures what Print writes to standard output and returns it as a string. The tests use that
// text in two ways: as an exact expectation of the defaults, and as a snapshot that shows whether
// a refused call or the death of a copy's source altered a printed field.
std::string Printed(const RunnelConfig& config) {
  CaptureStdout();
  config.Print();
  return GetCapturedStdout();
}

// The number rows sit on both sides of a bound. For max.poll.records, 2147483647 is the largest
// int32_t and passes, while one more is refused with a message. For buffer.memory,
// 9223372036854775807 passes, and one more is reported as a negative value.
TEST(RunnelConfig, KeysParseAndRefuseAsTheirTypesSay) {
  const struct {
    const char* key;
    const char* value;
    int err;
    const char* message;  // a part of what standard error says, or "" for silence
  } kCases[] = {
      {"streams.rpc.timeout.ms", "29999", EINVAL,
       "param streams.rpc.timeout.ms, invalid value 29999, must be atleast 30000"},
      {"streams.rpc.timeout.ms", "30000", 0, ""},
      {"message.max.bytes", "1000000000", 0, ""},
      {"message.max.bytes", "1000000001", EINVAL, ""},
      {"max.poll.records", "2147483647", 0, ""},
      {"max.poll.records", "2147483648", EINVAL, "GetInt32 2147483648 cannot be an int"},
      {"max.poll.records", "12345678901", EINVAL, "cannot be an int"},
      {"max.poll.records", "-1", EINVAL, ""},
      {"max.poll.records", " 1", EINVAL, ""},
      {"buffer.memory", "9223372036854775807", 0, ""},
      {"buffer.memory", "9223372036854775808", EINVAL, "negative value not allowed"},
      {"buffer.memory", "12345678901234567890", EINVAL, "cannot be a long"},
      {"buffer.memory", "1e3", EINVAL, ""},
      {"enable.auto.commit", "TRUE", 0, ""},
      {"enable.auto.commit", "False", 0, ""},
      {"enable.auto.commit", "1", EINVAL, ""},
      {"enable.auto.commit", "yes", EINVAL, ""},
      {"auto.offset.reset", "earliest", 0, ""},
      {"auto.offset.reset", "Latest", EINVAL, "SetAutoOffsetReset Latest is invalid"},
      // Known to other clients, meaningless here: refused by name.
      {"fetch.max.wait.ms", "100", EINVAL, "invalid param_name fetch.max.wait.ms (value 100)"},
      {"enable.idempotence", "true", EINVAL, "invalid param_name enable.idempotence"},
      {"streams.partitioner.class", "x", EINVAL, "invalid param_name"},
      {"partition.assignment.strategy", "range", EINVAL, "invalid param_name"},
      {"Group.Id", "g", EINVAL, "invalid param_name Group.Id"},
      {"group.id", "", EINVAL, "cannot be empty string"},
      {"", "x", EINVAL, "cannot be empty string"},
      {nullptr, "x", EINVAL, "param (null), value x cannot be NULL"},
      {"group.id", nullptr, EINVAL, "cannot be NULL"},
  };
  for (const auto& c : kCases) {
    // Two rows pass a null key or value, and building a std::string from a null pointer is
    // undefined, so the trace text substitutes "(null)".
    SCOPED_TRACE(std::string(c.key != nullptr ? c.key : "(null)") + "=" +
                 (c.value != nullptr ? c.value : "(null)"));
    // Each row gets a fresh configuration, so a value accepted by one row cannot colour the next
    // row's snapshot.
    RunnelConfig config;
    const std::string before = Printed(config);
    CaptureStderr();
    EXPECT_EQ(config.SetConfigParam(c.key, c.value), c.err);
    const std::string said = GetCapturedStderr();
    // An empty message is itself an expectation: 1000000001 for message.max.bytes is refused with
    // EINVAL, yet nothing may appear on standard error.
    if (*c.message == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
    // A refusal must leave the configuration as it was. Accepted values are not compared here,
    // since they are meant to change it; the next test reads them back.
    if (c.err != 0) {
      EXPECT_EQ(Printed(config), before);
    }
  }
}

// All keys go into one object before any is read, so a key that wrote to another key's field would
// show. The numbers differ from one another, and each value whose default Print shows differs from
// that default, so no such getter can pass on an untouched field.
TEST(RunnelConfig, AcceptedValuesReachTheirFields) {
  RunnelConfig config;
  const struct {
    const char* key;
    const char* value;
  } kSets[] = {
      {"client.id", "c1"},
      {"streams.rpc.timeout.ms", "45000"},
      {"fs.vekt.hardmount", "false"},
      {"streams.parallel.flushers.per.partition", "false"},
      {"buffer.memory", "1024"},
      {"streams.buffer.max.time.ms", "7"},
      {"metadata.max.age.ms", "1000000"},
      {"streams.producer.default.stream", "/p"},
      {"message.max.bytes", "99"},
      {"group.id", "g"},
      {"enable.auto.commit", "false"},
      {"auto.commit.interval.ms", "5"},
      {"max.partition.fetch.bytes", "6"},
      {"fetch.max.bytes", "8"},
      {"fetch.min.bytes", "9"},
      {"auto.offset.reset", "none"},
      {"streams.consumer.default.stream", "/c"},
      {"streams.negativeoffset.record.on.eof", "true"},
      {"max.poll.records", "10"},
  };
  // Stops at the first refused key and names it, because the getters below would otherwise fail
  // for a reason that is hard to trace.
  for (const auto& s : kSets) ASSERT_EQ(config.SetConfigParam(s.key, s.value), 0) << s.key;
  EXPECT_EQ(config.clientId(), StringRef("c1"));
  EXPECT_EQ(config.rpcTimeoutMs(), 45000);
  EXPECT_FALSE(config.hardMount());
  EXPECT_FALSE(config.parallelFlushersPerPartition());
  EXPECT_EQ(config.bufferMaxSize(), 1024);
  EXPECT_EQ(config.bufferMaxMillis(), 7);
  EXPECT_EQ(config.maxMetadataAgeMillis(), 1000000);
  // No key sets this value directly: it is a tenth of the metadata age of 1000000 set above.
  EXPECT_EQ(config.unknownTopicsScanInterval(), 100000);
  EXPECT_EQ(config.producerDefaultStreamName(), StringRef("/p"));
  EXPECT_EQ(config.maxMessageSize(), 99);
  EXPECT_EQ(config.groupId(), StringRef("g"));
  EXPECT_FALSE(config.autoCommitEnabled());
  EXPECT_EQ(config.autoCommitIntervalMS(), 5);
  EXPECT_EQ(config.fetchMsgMaxBytesPerPartition(), 6);
  EXPECT_EQ(config.fetchMsgMaxBytes(), 8);
  EXPECT_EQ(config.fetchMinBytes(), 9);
  EXPECT_EQ(config.autoOffsetReset(), RESET_NONE);
  EXPECT_EQ(config.consumerDefaultStreamName(), StringRef("/c"));
  EXPECT_TRUE(config.negativeOffsetOnEof());
  EXPECT_EQ(config.maxPollRecords(), 10);
}

// The interval is a tenth of the age, but not less than 10000. An age of 99999 would give 9999 and
// is raised to 10000; 100000 gives exactly 10000; 300000 gives 30000.
TEST(RunnelConfig, ScanIntervalFollowsTheMetadataAge) {
  const struct {
    const char* age;
    int64_t interval;
  } kCases[] = {{"99999", 10000}, {"100000", 10000}, {"300000", 30000}, {"1000000", 100000}};
  for (const auto& c : kCases) {
    RunnelConfig config;
    ASSERT_EQ(config.SetConfigParam("metadata.max.age.ms", c.age), 0);
    EXPECT_EQ(config.unknownTopicsScanInterval(), c.interval) << c.age;
  }
  // Without any call the interval already matches the default age of 300000.
  RunnelConfig config;
  EXPECT_EQ(config.unknownTopicsScanInterval(), 30000);
  // The typed setter must recompute the interval just as the string key does: a tenth of 50000 is
  // 5000, which the floor lifts to 10000.
  config.SetMetadataMaxAgeMillis(50000);
  EXPECT_EQ(config.unknownTopicsScanInterval(), 10000);
}

// Pins the defaults as well as the layout, so changing either means changing this text. Unset
// strings print as "(null)". The keys fetch.max.bytes, streams.negativeoffset.record.on.eof and
// max.poll.records can be set but have no line here.
TEST(RunnelConfig, PrintsSixteenKeysInItsOwnForm) {
  RunnelConfig config;
  EXPECT_EQ(Printed(config),
            "***** Printing StreamsConfiguration *****\n"
            "client.id: \t(null)\n"
            "streams.rpc.timeout.ms: \t300000\n"
            "fs.vekt.hardmount: \ttrue\n"
            "streams.parallel.flushers.per.partition: \ttrue\n"
            "buffer.memory: \t33554432\n"
            "streams.buffer.max.time.ms: \t3000\n"
            "metadata.max.age.ms: \t300000\n"
            "streams.producer.default.stream: \t(null)\n"
            "message.max.bytes: \t1048576\n"
            "group.id: \t(null)\n"
            "enable.auto.commit: \ttrue\n"
            "auto.commit.interval.ms: \t1000\n"
            "max.partition.fetch.bytes: \t1048576\n"
            "fetch.min.bytes: \t1\n"
            "auto.offset.reset: \tlatest\n"
            "streams.consumer.default.stream: \t(null)\n"
            "***** Done printing StreamsConfiguration *****\n");

  // The getter returns all 200 characters while the printed line stops after 127. Searching for
  // the key, 127 letters and the newline together proves the exact cut.
  const std::string longId(200, 'g');
  ASSERT_EQ(config.SetConfigParam("group.id", longId.c_str()), 0);
  EXPECT_EQ(config.groupId().size(), 200u);
  EXPECT_NE(Printed(config).find("group.id: \t" + longId.substr(0, 127) + "\n"), std::string::npos);
}

TEST(RunnelConfig, ClientIdNumberIsTheSeededHashOfTheLastIdAndSurvivesACopy) {
  const auto hash = [](const std::string& id) {
    return MurmurHash64A(id.data(), id.size(), 0x7fffffff);
  };
  // Held on the heap so that the source can be destroyed while the copy is still in use.
  auto config = std::make_unique<RunnelConfig>();
  EXPECT_EQ(config->clientIdNum(), hash(""));
  ASSERT_EQ(config->SetConfigParam("client.id", "first"), 0);
  ASSERT_EQ(config->SetConfigParam("client.id", "second"), 0);
  // Setting the id again replaces the number; nothing of "first" is mixed into it.
  EXPECT_EQ(config->clientIdNum(), hash("second"));
  ASSERT_EQ(config->SetConfigParam("group.id", "g"), 0);
  ASSERT_EQ(config->SetConfigParam("metadata.max.age.ms", "2000000"), 0);
  // Gives the copy a field to carry that is set here through its setter, next to strings and the
  // derived interval.
  config->SetFetchMaxWaitMs(77);

  RunnelConfig copy(*config);
  // Changing the source's strings after the copy would show through if both objects shared
  // storage.
  config->SetClientId("changed");
  config->SetGroupId("other");
  // Taken while the source still lives and compared after its destruction, so text that depended
  // on the source's memory would differ.
  const std::string copyPrinted = Printed(copy);
  config.reset();  // the copy keeps nothing of its source
  EXPECT_TRUE(copy.isConfig());
  EXPECT_EQ(copy.clientId(), StringRef("second"));
  EXPECT_EQ(copy.clientIdNum(), hash("second"));
  EXPECT_EQ(copy.groupId(), StringRef("g"));
  // The derived interval must travel too: a tenth of 2000000, not the default 30000.
  EXPECT_EQ(copy.unknownTopicsScanInterval(), 200000);
  EXPECT_EQ(copy.fetchMaxWaitMs(), 77);
  EXPECT_EQ(Printed(copy), copyPrinted);
}

}  // namespace
}  // namespace vekt::fs
