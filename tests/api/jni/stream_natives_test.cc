// The streams natives run in a real virtual machine with its JNI checks on, against the mini
// cluster: streams and topics made, edited and deleted from Java and read back from the cluster's
// records; records produced from Java read back from the stored rows; completions that throw.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/documents.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/streamdesc.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/jni/java_run.h"

namespace vekt::fs {
namespace {

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A stream of two partitions per topic by default that makes no topics of its own.
std::string Descriptor() {
  RunnelStreamDescriptor desc;
  desc.mutable_runnelattr()->set_defaultnumfeedspertopic(2);
  desc.mutable_runnelattr()->set_autocreatetopics(false);
  return desc.SerializeAsString();
}

// The value after `label ` on the marked line that starts with it.
std::string Field(const std::string& marked, const std::string& label) {
  const std::string lines = "\n" + marked;
  const size_t at = lines.find("\n" + label + " ");
  if (at == std::string::npos) return "";
  const size_t from = at + label.size() + 2;
  return lines.substr(from, lines.find_first_of(" \n", from) - from);
}

RunnelTopicMetaEntry Meta(const std::string& hex) {
  RunnelTopicMetaEntry te;
  EXPECT_TRUE(te.ParseFromString(Unhex(hex))) << hex;
  return te;
}

std::string UserName() {
  const passwd* me = getpwuid(getuid());
  return me != nullptr ? me->pw_name : "";
}

std::string ToStdout(const test::ProgramResult& result) {
  return result.output.find("WARNING") == std::string::npos ? "" : "a complaint of the JNI checks";
}

TEST(JavaStreamNatives, AdministrationMakesEditsAndDeletesWhatTheClusterThenHolds) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const test::ProgramResult result = RunJava({"stream-admin", Hex(Descriptor()), UserName()});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(ToStdout(result), "") << result.output;
  const std::string marked = Marked(result.output);

  // Made once; then a second time, no handle, no name, no descriptor, no user, a descriptor that
  // does not parse, one with no field set; the descriptor array is left as it was.
  EXPECT_NE(marked.find("stream 0 17 22 22 22 22 22 0 true\n"), std::string::npos) << marked;
  EXPECT_EQ(cluster.Stat("/s").attr.uid(), getuid());
  EXPECT_TRUE(cluster.Exists("/e"));
  // A topic made, made again, with no partitions, no name, a null name, no handle, a timestamp
  // type outside the three; with the stream's default count; with it and no handle.
  EXPECT_NE(marked.find("create 0 17 22 22 22 22 22 0 22\n"), std::string::npos) << marked;
  // Grown, not shrunk, a new timestamp type alone, a missing topic, a type of 0, no handle.
  EXPECT_NE(marked.find("edit 0 22 0 2 22 22\n"), std::string::npos) << marked;

  const RunnelTopicMetaEntry t2 = Meta(Field(marked, "meta"));
  EXPECT_EQ(t2.feedids_size(), 5);
  EXPECT_EQ(t2.timestamptype(), LogAppendTime);
  EXPECT_FALSE(t2.isdeleted());
  // A holder keeps its value on success; failures write the code, or nothing without a holder.
  EXPECT_NE(marked.find(" 77\nmeta none null 2 null null\nmeta refused null 22 null 22\n"),
            std::string::npos)
      << marked;
  EXPECT_NE(marked.find("stat null 22 null 22 null 2\ntablet null 22 null 22\n"), std::string::npos)
      << marked;
  // This stream does not compact; a name without a stream; no handle.
  EXPECT_NE(marked.find("compact 22 22 22\n"), std::string::npos) << marked;
  EXPECT_NE(marked.find("delete 0 2 22 22\n"), std::string::npos) << marked;
  EXPECT_TRUE(Meta(Field(marked, "deleted")).isdeleted());
  EXPECT_NE(marked.find("user released true\n"), std::string::npos) << marked;
}

// The messages of one partition, in offset order, as key and value texts.
std::vector<std::pair<std::string, std::string>> Stored(MiniCluster& cluster, const FidMsg& table,
                                                        int partition, uint32_t uniq) {
  std::vector<std::pair<std::string, std::string>> out;
  RunnelKeyFormat keys;
  for (;;) {
    StringRef at = keys.EncodeMsgKey(StringRef("t1"), partition, uniq,
                                     static_cast<int64_t>(out.size()), false);
    const std::optional<minicluster::RowRecord> row = cluster.Row(table, at.view());
    at.ReleaseMem();
    if (!row) return out;
    const std::optional<minicluster::DocumentValue> doc =
        minicluster::ReadDocument(row->families(0).columns(0).cells(0).payload());
    const minicluster::DocumentValue* count = doc ? minicluster::ValueAt(*doc, "c") : nullptr;
    if (count == nullptr || count->number < 1) {
      ADD_FAILURE() << "no messages at " << out.size();
      return out;
    }
    for (int64_t i = 0; i < count->number; ++i) {
      const std::string m = "m[" + std::to_string(i) + "].";
      const minicluster::DocumentValue* k = minicluster::ValueAt(*doc, m + "k");
      const minicluster::DocumentValue* v = minicluster::ValueAt(*doc, m + "v");
      out.emplace_back(k == nullptr ? "" : k->bytes, v == nullptr ? "" : v->bytes);
    }
  }
}

TEST(JavaStreamNatives, RecordsProducedFromJavaAreStoredAndCompletedOnce) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  // The reply's timestamps: one for each row of a one-row put, one fewer than the rows otherwise.
  cluster.On({ProgramId::DBServer, PutProc}).EditReply<PutResponse>([](PutResponse& reply) {
    const int rows = reply.runnelseqnum_size();
    for (int i = 0; i < (rows == 1 ? 1 : rows - 1); ++i) reply.add_runneltimestamp(1000 * (i + 1));
  });
  const test::ProgramResult result = RunJava({"stream-producer", Hex(Descriptor()), UserName()});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(ToStdout(result), "") << result.output;
  const std::string marked = Marked(result.output);

  EXPECT_NE(marked.find("path /vekt/" + cluster.name() + " null\n"), std::string::npos) << marked;
  EXPECT_NE(marked.find("info 4 true -22 -22\n"), std::string::npos) << marked;
  EXPECT_NE(marked.find("send 0 flush 0\nsent once=true p0=true p1=true flusher=true\n"),
            std::string::npos)
      << marked;
  // One batch of two Java producers' records: three upcalls, offsets running on across them.
  EXPECT_NE(marked.find("interleaved 3/400 p2 e0 2/400 p2 e0 1/400 p2 e0 | 0,1,2 | 3,4 | 5\n"),
            std::string::npos)
      << marked;
  EXPECT_NE(marked.find("timed 5000 7000\n"), std::string::npos) << marked;
  // One flush of 401 records of one id, after the two timed ones: 400 and 1, offsets running on.
  EXPECT_NE(marked.find("big 400/400 p3 e0 1/400 p3 e0 true true\n"), std::string::npos) << marked;
  EXPECT_NE(marked.find("appended 1000 -1 -1 70\n"), std::string::npos) << marked;
  // 401 refused records: 400 and 1, partition -1, before Send returned, on the caller's thread.
  EXPECT_NE(marked.find("refused 0 2 400 1 p-1 etrue true true\n"), std::string::npos) << marked;
  EXPECT_NE(marked.find("refused throwing completion refused by the application true\n"),
            std::string::npos)
      << marked;
  EXPECT_NE(marked.find("throwing flush true true true true\n"), std::string::npos) << marked;
  // Ends that go back, a size past the array, an end past the size, too few ends, too few ends
  // for a header, no partitions, too few result objects, no bytes, a negative size, more records
  // than the arrays hold; and no record at all.
  EXPECT_NE(marked.find("malformed 22 22 22 22 22 22 22 22 22 22 0 upcalls 0 0\n"),
            std::string::npos)
      << marked;
  EXPECT_NE(marked.find("no producer 22 3/3 p-1 e22 1 -1 0\n"), std::string::npos) << marked;
  EXPECT_NE(marked.find("topic report true 0\n"), std::string::npos) << marked;
  EXPECT_NE(marked.find("read back 75 true\n"), std::string::npos) << marked;
  EXPECT_NE(marked.find("released true true\n"), std::string::npos) << marked;

  // What the cluster stored, read with its own reader.
  const RunnelTopicMetaEntry meta = Meta(Field(marked, "meta"));
  const FidMsg table = cluster.Stat("/s").fid;
  std::vector<std::pair<std::string, std::string>> p0, p1;
  for (int i = 0; i < 150; ++i) {
    (i % 2 == 0 ? p0 : p1)
        .emplace_back(i % 10 == 3 ? "" : "k" + std::to_string(i), "v" + std::to_string(i));
  }
  for (int j = 0; j < 5; ++j)
    p0.emplace_back("t" + std::to_string(j), "thrown" + std::to_string(j));
  for (int j = 0; j < 5; ++j) p0.emplace_back("l" + std::to_string(j), "after" + std::to_string(j));
  EXPECT_EQ(Stored(cluster, table, 0, meta.topicuniq()), p0);
  EXPECT_EQ(Stored(cluster, table, 1, meta.topicuniq()), p1);
  const std::vector<std::pair<std::string, std::string>> p2 = {{"", "a0"}, {"", "a1"}, {"", "a2"},
                                                               {"", "b0"}, {"", "b1"}, {"", "a3"}};
  EXPECT_EQ(Stored(cluster, table, 2, meta.topicuniq()), p2);
}

// The consumer's natives: explicit assignment in the partition-list layout, subscriptions as
// topic lists with a rebalance listener that throws, polls and their wakeup, offsets of
// partitions, synchronous commits with a callback that may throw, group joins, and the callback
// objects let go of.
TEST(JavaStreamNatives, AConsumerAssignsSubscribesPollsCommitsAndLetsItsCallbacksGo) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  // The coordinator turns the first join away.
  cluster.On({ProgramId::RunnelServer, RunnelJoinGroupProc})
      .Once()
      .Answer<JoinGroupRequest, JoinGroupResponse>(
          [](const JoinGroupRequest&, JoinGroupResponse& reply) {
            reply.set_joinstatus(INCONSISTENT_GROUP_PROTOCOL);
          });
  const test::ProgramResult result = RunJava({"stream-consumer", Hex(Descriptor()), UserName()});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(ToStdout(result), "") << result.output;
  const std::string marked = Marked(result.output);
  const auto reply = [&](const std::string& label) {
    JoinGroupResponse r;
    EXPECT_TRUE(r.ParseFromString(Unhex(Field(marked, label)))) << label;
    return r;
  };
  EXPECT_EQ(reply("join refused").joinstatus(), INCONSISTENT_GROUP_PROTOCOL);
  const JoinGroupResponse joined = reply("joined");
  EXPECT_EQ(joined.joinstatus(), STATUS_OK);
  EXPECT_FALSE(joined.memberid().empty());
  JoinGroupResponse invalid;
  invalid.set_joinstatus(ARGUMENTS_INVALID);
  const std::string nine = Hex(invalid.SerializeAsString());
  EXPECT_NE(marked.find("join invalid " + nine + " " + nine + " " + nine + "\n"), std::string::npos)
      << marked;
  EXPECT_NE(marked.find("join refused released true\n"), std::string::npos) << marked;
  EXPECT_NE(marked.find("member closed true\n"), std::string::npos) << marked;
  // Subscribing only queues the group's work; the poll runs it and rethrows the callback's throw.
  EXPECT_NE(marked.find("group poll 0 0 assignment refused by the application [revoked [], "
                        "assigned [/s1:t#0] on main]\n"),
            std::string::npos)
      << marked;
  EXPECT_EQ(marked.substr(0, marked.find("join refused ")),
            // (/s1, t, 0) and (/s1, u2, 3): five numbers each over the names' bytes.
            "assign 0 [/s1:t#0, /s1:u2#3]\n"
            "layout ok\n"
            // No handle, no ids, no names, fewer names than ids, a topic of 256 bytes, a null
            // name, a name without its leading '/': the assignment stays.
            "assign refused 22 22 22 22 22 22 22 [/s1:t#0, /s1:u2#3]\n"
            // Three messages in t's partition, none in u2's; an output too short; no handle.
            "end offsets 0 [3, 0] 22 22\n"
            "for times 0 [0, -1] 22\n"
            // Called back before the native returns; no metadata; too few offsets, too few
            // metadata, no handle.
            "commit 0 [[/s1:t#0] [2] [meta] 0 main] 0 22 22 22\n"
            "commit throwing commit refused by the application 2\n"
            // Past a partition's end, synchronous or not: refused; the cursor below is untouched.
            "commit past the end 22 22 0\n"
            // The last commit with its metadata; the position fetching started from; no handle,
            // no name, no result object, an invalid name, a partition not assigned.
            "cursor 0 3 x 0 [0] 22 22 22 22 2\n"
            // To the end, resolved only in the native's copy; to 1; a partition not assigned;
            // no handle; too few offsets.
            "seek 0 true 0 3 0 0 1 2 22 22\n"
            "topic info 4 true -1 -22 -22\n"
            // Nothing delivered yet, so nothing to commit; called back all the same.
            "commit all 0 [[] [] [] 0 main] 0 22\n"
            "unsubscribe 0 22 []\n"
            // Each assignment called back on the caller's thread, the second after the first
            // threw; the throw reaches the caller once the subscription is made.
            "subscribe threw assignment refused by the application [assigned [/s1:t#0] on main, "
            "assigned [/s1:u2#0, /s1:u2#1, /s1:u2#2, /s1:u2#3] on main]\n"
            "subscribe [/s1:t, /s1:u2] true 22 22 22 [/s1:t, /s1:u2]\n"
            "poll 0 [0:0:=m0, 0:1:=m1, 0:2:=m2]\n"
            // No handle, no result object, a negative time-out, which leaves the result alone.
            "poll refused 22 22 22 true\n"
            "woken 4\n"
            // Paused, listed, resumed, listed; no handle, no result object, no names.
            "pause 0 0 [/s1:t#0] 0 0 [] 22 22 22 22\n"
            // A pattern beside a topic subscription is refused, and its adapter let go of.
            "regex 22 22 22\n"
            "lists refused 22 22 22\n"
            "refused adapter released true\n"
            // With their partition counts; no handle, no result object, no stream name.
            "topics 0 [/s1:t=1, /s1:u2=4] 22 22 22\n"
            // A pattern and a list watch; no handle for either, no names, a null name.
            "watch 0 0 22 22 22 22\n"
            // The pattern's topics, and the listed one with its partition count, reported on
            // the refresher's thread; the first report threw, a new topic is still reported.
            "watched [[/s1:t#0, /s1:u2#0]] [[/s1:t#1]]\n"
            "watched change [/s1:t#0, /s1:u2#0, /s1:v#0] 0\n"
            "watcher closed true\n");
  EXPECT_NE(marked.find("closed true\n"), std::string::npos) << marked;
}

}  // namespace
}  // namespace vekt::fs
