// Topics of a stream made by the administration client on the mini cluster: created, edited and
// deleted as the streams client's own reads of the topic rows see them, concurrent editors ordered
// by the row's update sequence, compaction requests and partition statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/vek_client.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/streamdesc.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/admin/runnel_admin.h"
#include "stream/client/stream_clusters.h"
#include "stream/client/stream_info.h"
#include "stream/topics/topic_lookup.h"
#include "stream/topics/topic_writes.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/trace_capture.h"
#include "trace/gtrace.h"

namespace vekt::fs {
namespace {

// Names a table server procedure in the form by which the cluster counts, lists and intercepts
// calls.
MiniCluster::Proc TableProc(DBProg procedure) { return {ProgramId::DBServer, procedure}; }
const MiniCluster::Proc kConditionalPut = TableProc(JsonUpdateAndGetProc);
const MiniCluster::Proc kCompaction = {ProgramId::RunnelServer, LogCompactionEventProc};
const MiniCluster::Proc kFeedStat = {ProgramId::RunnelServer, TopicFeedStatProc};

// A plain vector lets one expectation check the ids, their number and their order together.
std::vector<int> Ids(const RunnelTopicMetaEntry& te) {
  return {te.feedids().begin(), te.feedids().end()};
}

// The copy must come before ReleaseMem, because the view points into the memory that the key gives
// up. The key must not be read afterwards.
std::string Owned(StringRef key) {
  std::string copy(key.view());
  key.ReleaseMem();
  return copy;
}

// Gives a test its own cluster holding one stream, "/s", and two clients of it: admin makes the
// changes and reader looks at the rows, so what admin did is checked through a different client
// object. Helper calls reach the cluster too, so a test that counts calls must clear them or count
// one procedure only.
class TopicAdmin : public testing::Test {
 protected:
  // A gtest ASSERT cannot be used in a constructor, so failures are thrown. The default of 3
  // partitions matters to the tests: a topic made without a count gets ids 0, 1 and 2, and the
  // stream starts with four tablets. The calls are cleared last, so that making the stream does
  // not show up in a test's own count.
  TopicAdmin() {
    if (err != 0) throw std::runtime_error("no administration client");
    RunnelStreamDescriptor desc;
    desc.mutable_runnelattr()->set_defaultnumfeedspertopic(3);
    if (admin.CreateStream("/s", &desc, nullptr) != 0) throw std::runtime_error("no stream");
    stream = cluster.Stat("/s").fid;
    cluster.ClearCalls();
  }

  // The topic's row as the streams client reads it; a missing row reads as an empty entry.
  RunnelTopicMetaEntry Read(const std::string& topic) {
    RunnelStreamInfo* sinfo = nullptr;
    RunnelTopicMetaEntry te;
    // A stream that cannot be opened also ends in an empty entry. Expectations on Read should
    // therefore name something an empty entry lacks, such as its ids or its update sequence.
    if (reader.GetStreamInodeAndDefaults("/s", false, &sinfo) == 0) {
      const std::string key = Owned(reader.keyFormat().EncodeTopicMetaKey(topic, false));
      (void)LookupTopicMetaEntry(reader, sinfo, true, key, topic, false, &te);
    }
    reader.CloseStream(sinfo, 0);
    return te;
  }
  // Writes the topic's row as it is given.
  void Write(const std::string& topic, const RunnelTopicMetaEntry& te) {
    RunnelStreamInfo* sinfo = nullptr;
    int familyId = 0;
    ASSERT_EQ(reader.GetStreamInodeAndDefaults("/s", false, &sinfo, &familyId), 0);
    // The put is conditional on the row as it stands. A missing row reads as an entry without an
    // update sequence, and then null is passed as the expected row instead of an empty entry.
    const RunnelTopicMetaEntry old = Read(topic);
    const std::string key = Owned(reader.keyFormat().EncodeTopicMetaKey(topic, false));
    bool written = false;
    EXPECT_EQ(CheckAndPutTopicEntry(reader, sinfo, key, familyId,
                                    old.has_updateseq() ? &old : nullptr, te, &written),
              0);
    // A result of 0 alone does not tell whether the row was stored, so the flag is checked as
    // well.
    EXPECT_TRUE(written);
    reader.CloseStream(sinfo, 0);
  }
  // As the table natives switch it, after the stream was made.
  void SetCompaction(CompactionConfig config) {
    TableAttr attr;
    attr.mutable_runnelattr()->set_compactionconfig(config);
    uint64_t version = 0;
    ASSERT_EQ(stream_clusters::GetDefaultVekClient()->tableAdmin().ModifyTableAttr(
                  Fid(stream), &attr, nullptr, false, SPOP_NONE, &version, nullptr, nullptr),
              0);
  }

  // Members are built in this order and destroyed in reverse, so the cluster is there before
  // either client and outlives both.
  MiniCluster cluster;
  // Must stay above admin, which reports its result through this pointer while it is being built.
  // Declared below, the initializer would overwrite that result with -1. The same holds for
  // readerErr and reader.
  int err = -1;
  RunnelAdmin admin{nullptr, &err, nullptr, nullptr};
  int readerErr = -1;
  RunnelClient reader{nullptr, &readerErr, RunnelMagic::kAdmin};
  FidMsg stream;
};

TEST_F(TopicAdmin, ArgumentsAreCheckedBeforeTheStreamIsOpened) {
  // The second case has both a bad name and a bad count and expects the message about the count,
  // which fixes the order of the two checks.
  const struct {
    const char* name;
    int numFeeds;  // -100: the form without a count
    int ttype;
    const char* line;
  } kCases[] = {
      {"/s:t", 0, CreateTime, "numFeeds must be >= 1"},
      {"bad", -1, CreateTime, "numFeeds must be >= 1"},
      {"/s", 1, CreateTime, "Invalid topicFullName /s"},
      {"/s:a b", -100, CreateTime, "Invalid topicFullName /s:a b"},
      {"/s:t", 1, 0, "Invalid timestamp type 0"},
      {"/s:t", -100, 4, "Invalid timestamp type 4"},
  };
  TraceCapture trace;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto ttype = static_cast<RunnelTimestampType>(c.ttype);
    // The two overloads are told apart here: -100 selects the one that leaves the count to the
    // stream, and other values, 0 and -1 included, are passed on as they are.
    EXPECT_EQ(c.numFeeds == -100 ? admin.CreateTopic(c.name, ttype)
                                 : admin.CreateTopic(c.name, c.numFeeds, ttype),
              EINVAL);
    // Taken inside the loop, so that the count of one line below is for this case alone.
    const std::string lines = trace.Take();
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    // Only that one line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  }
  // EditTopic refuses the same two types, although it does accept NoTimestampType, which leaves
  // the type as it is.
  for (const int ttype : {0, 4}) {
    EXPECT_EQ(admin.EditTopic("/s:t", true, 0, static_cast<RunnelTimestampType>(ttype)), EINVAL);
  }
  // In order: no topic part, an empty topic, an empty stream name, and one separator too many.
  for (const char* name : {"/s", "/s:", "/:t", "/s:a:b"}) {
    EXPECT_EQ(admin.EditTopic(name, true, 2, NoTimestampType), EINVAL);
    EXPECT_EQ(admin.DeleteTopic(name), EINVAL);
    EXPECT_EQ(admin.CompactTopic(name), EINVAL);
    RunnelTopicMetaEntry te;
    EXPECT_EQ(admin.GetTopicMetaEntry(name, &te), EINVAL);
    TopicFeedStatInfo info;
    EXPECT_EQ(admin.StatTopicFeed(name, 0, false, &info), EINVAL);
  }
  TopicFeedStatResponse resp;
  // This call takes a stream path and not a topic name, so the bad forms are an empty path and a
  // relative one.
  for (const char* name : {"", "s"})
    EXPECT_EQ(admin.StatFeedsOnTablet(name, stream, &resp), EINVAL);
  // The fixture cleared the calls after making the stream, so an empty list means that none of the
  // refusals above needed a server.
  EXPECT_TRUE(cluster.Calls().empty());
}

TEST_F(TopicAdmin, CreatedTopicsAreSeenByTheStreamsClient) {
  ASSERT_EQ(admin.CreateTopic("/s:a", 5, LogAppendTime), 0);
  RunnelTopicMetaEntry a = Read("a");
  EXPECT_EQ(Ids(a), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(a.timestamptype(), LogAppendTime);
  EXPECT_FALSE(a.isdeleted());
  // The name alone decides: a different count and type do not turn a second creation into an edit.
  EXPECT_EQ(admin.CreateTopic("/s:a", 1, CreateTime), EEXIST);

  // The stream's default count and type.
  ASSERT_EQ(admin.CreateTopic("/s:b", NoTimestampType), 0);
  EXPECT_EQ(Ids(Read("b")), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Read("b").timestamptype(), CreateTime);

  const std::string longest(255, 'x');
  EXPECT_EQ(admin.CreateTopic("/s:" + longest, 1, CreateTime), 0);
  EXPECT_EQ(Ids(Read(longest)), std::vector<int>{0});
  // More partitions than a topic may have; the edit test below finds the limit between 4095 and
  // 4096.
  EXPECT_EQ(admin.CreateTopic("/s:c", 5000, CreateTime), EINVAL);
  // A missing stream is EINVAL, while a missing topic of an existing stream is ENOENT, as the last
  // expectation of this test shows.
  EXPECT_EQ(admin.CreateTopic("/missing:c", 1, CreateTime), EINVAL);

  RunnelTopicMetaEntry got;
  ASSERT_EQ(admin.GetTopicMetaEntry("/s:a", &got), 0);
  EXPECT_EQ(Ids(got), Ids(a));
  // Equal instance numbers show that the refused second creation did not replace the topic.
  EXPECT_EQ(got.topicuniq(), a.topicuniq());
  EXPECT_EQ(admin.GetTopicMetaEntry("/s:missing", &got), ENOENT);
}

TEST_F(TopicAdmin, EditsChangeOnlyWhatTheyAsk) {
  // New ids continue from the largest one present, not from the number of ids: {1, 7} grown to 4
  // adds 8 and 9. With no ids the largest counts as 0, so growing to 2 gives {1, 2}, whereas a
  // created topic starts at 0. A refused edit leaves the type alone too, even when it asked for a
  // valid new one.
  const struct {
    const char* what;
    std::vector<int> ids;
    // 0 leaves the count as it is, so it is not taken for a reduction.
    int numFeeds;
    RunnelTimestampType ttype;
    int err;
    std::vector<int> after;
    RunnelTimestampType typeAfter;
    // The two edits that change nothing differ: repeating the current count without a type
    // succeeds and writes nothing, while a count of 0 without a type still writes the row and
    // raises the sequence by one.
    int written;  // by how much the update sequence rose
  } kCases[] = {
      {"grow", {0, 1, 2}, 5, NoTimestampType, 0, {0, 1, 2, 3, 4}, CreateTime, 1},
      {"ids above the largest", {1, 7}, 4, NoTimestampType, 0, {1, 7, 8, 9}, CreateTime, 1},
      {"from none", {}, 2, NoTimestampType, 0, {1, 2}, CreateTime, 1},
      {"same count, new type", {0, 1, 2}, 3, LogAppendTime, 0, {0, 1, 2}, LogAppendTime, 1},
      {"same count, no type", {0, 1, 2}, 3, NoTimestampType, 0, {0, 1, 2}, CreateTime, 0},
      {"type only", {0, 1, 2}, 0, LogAppendTime, 0, {0, 1, 2}, LogAppendTime, 1},
      {"nothing", {0, 1, 2}, 0, NoTimestampType, 0, {0, 1, 2}, CreateTime, 1},
      {"above the limit", {0, 1, 2}, 4096, LogAppendTime, EINVAL, {0, 1, 2}, CreateTime, 0},
      {"reduce", {0, 1, 2}, 2, LogAppendTime, EINVAL, {0, 1, 2}, CreateTime, 0},
      {"negative", {0, 1, 2}, -1, NoTimestampType, EINVAL, {0, 1, 2}, CreateTime, 0},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A topic of its own for each case, so that no case starts from the row another one left.
    const std::string topic = "t" + std::to_string(n++);
    RunnelTopicMetaEntry start;
    start.set_topicuniq(3);
    start.set_updateseq(10);
    start.set_timestamptype(CreateTime);
    for (int id : c.ids) start.add_feedids(id);
    // The row is written directly because CreateTopic numbers its partitions from 0 and could not
    // give gaps such as {1, 7} or an empty list.
    Write(topic, start);
    EXPECT_EQ(admin.EditTopic("/s:" + topic, true, c.numFeeds, c.ttype), c.err);
    const RunnelTopicMetaEntry after = Read(topic);
    EXPECT_EQ(Ids(after), c.after);
    EXPECT_EQ(after.timestamptype(), c.typeAfter);
    // The sequence started at 10, so a case with one write must read 11 and a refused one must
    // still read 10.
    EXPECT_EQ(after.updateseq(), 10 + c.written);
    EXPECT_EQ(after.topicuniq(), 3);
  }
  ASSERT_EQ(admin.CreateTopic("/s:big", 1, CreateTime), 0);
  // The largest count accepted, one below the refused 4096 above. Creation gave id 0 and the edit
  // adds 1 to 4094, so the last index and the last id agree.
  EXPECT_EQ(admin.EditTopic("/s:big", true, 4095, NoTimestampType), 0);
  EXPECT_EQ(Read("big").feedids_size(), 4095);
  EXPECT_EQ(Read("big").feedids(4094), 4094);
}

TEST_F(TopicAdmin, ADeletedTopicKeepsItsRowAndRefusesEverything) {
  ASSERT_EQ(admin.CreateTopic("/s:t", 2, LogAppendTime), 0);
  const RunnelTopicMetaEntry before = Read("t");
  ASSERT_EQ(admin.DeleteTopic("/s:t"), 0);
  RunnelTopicMetaEntry deleted = Read("t");
  EXPECT_TRUE(deleted.isdeleted());
  EXPECT_EQ(deleted.updateseq(), before.updateseq() + 1);
  // Undoes the two fields that a delete may change. The rest must then serialize to the same bytes
  // as before, which also covers fields this test does not name.
  deleted.set_isdeleted(false);
  deleted.set_updateseq(before.updateseq());
  EXPECT_EQ(deleted.SerializeAsString(), before.SerializeAsString());

  // A deleted topic and a missing one both give ENOENT, so only the traced line tells which of the
  // two was met.
  TraceCapture trace;
  EXPECT_EQ(admin.DeleteTopic("/s:t"), ENOENT);
  EXPECT_NE(trace.Take().find("Topic t already marked for delete"), std::string::npos);
  EXPECT_EQ(admin.EditTopic("/s:t", true, 5, NoTimestampType), ENOENT);
  EXPECT_NE(trace.Take().find("Cannot edit topic t since it is deleted"), std::string::npos);
  TopicFeedStatInfo info;
  EXPECT_EQ(admin.StatTopicFeed("/s:t", 0, false, &info), ENOENT);
  EXPECT_NE(trace.Take().find("RunnelTopicFeedStat for topic t, topic is deleted"),
            std::string::npos);
  RunnelTopicMetaEntry got;
  // Reading the row is not refused: callers get 0 and must look at isdeleted themselves.
  EXPECT_EQ(admin.GetTopicMetaEntry("/s:t", &got), 0);
  EXPECT_TRUE(got.isdeleted());

  for (const bool del : {false, true}) {
    EXPECT_EQ(del ? admin.DeleteTopic("/s:none") : admin.EditTopic("/s:none", true, 2, CreateTime),
              ENOENT);
    EXPECT_NE(trace.Take().find("Lookup TopicMetaEntry for topic none failed"), std::string::npos);
  }
  // Still one above the start: the refused delete and edit did not write the row.
  EXPECT_EQ(Read("t").updateseq(), before.updateseq() + 1);
  // A deleted name can be created afresh, as a new instance.
  ASSERT_EQ(admin.CreateTopic("/s:t", 1, CreateTime), 0);
  EXPECT_EQ(Read("t").topicuniq(), before.topicuniq() + 1);
}

// Two edits of a 4-partition topic to 6 and to 8: whichever wins, the other judges the winner's
// row.
TEST_F(TopicAdmin, AnEditThatLosesARaceDecidesOnTheWinnersRow) {
  int otherErr = -1;
  RunnelAdmin other(nullptr, &otherErr, nullptr, nullptr);
  ASSERT_EQ(otherErr, 0);
  // In the first case the other edit makes 6 and this one, retried, grows 6 to 8: two writes. In
  // the second the other edit makes 8, so this one would now reduce 8 to 6 and is refused: one
  // write. Both end with 8 partitions.
  const struct { int mine, theirs, myResult, count; } kCases[] = {{8, 6, 0, 8}, {6, 8, EINVAL, 8}};
  int n = 0;
  for (const auto& c : kCases) {
    const std::string full = "/s:r" + std::to_string(n++);
    ASSERT_EQ(admin.CreateTopic(full, 4, CreateTime), 0);
    // Read takes the bare topic, so the three characters of "/s:" are cut off.
    const int64_t seq = Read(full.substr(3)).updateseq();
    std::atomic<int> theirResult{-1};
    // The hook runs when this edit has read the row but its conditional put has not yet been
    // applied, so the other edit slips in between and makes that put stale. Once matters: the
    // other edit sends the same procedure from inside the hook and must pass through. It is set
    // after the topic is made, so that creation cannot use it up.
    cluster.On(kConditionalPut).Once().Before([&](auto&) {
      theirResult = other.EditTopic(full, true, c.theirs, NoTimestampType);
    });
    TraceCapture trace;
    // The line about the race is looked for below and needs the Info level; the level is put back
    // right after the edit.
    GTrace::SetLevel(Module::StreamsClient, TraceLevel::Info);
    EXPECT_EQ(admin.EditTopic(full, true, c.mine, NoTimestampType), c.myResult);
    GTrace::SetLevel(Module::StreamsClient, TraceLevel::Err);
    // The initial -1 would still be here if the hook had not run, so this also proves that there
    // was a race.
    EXPECT_EQ(theirResult, 0);
    const RunnelTopicMetaEntry after = Read(full.substr(3));
    EXPECT_EQ(after.feedids_size(), c.count);
    EXPECT_EQ(after.updateseq(), seq + (c.myResult == 0 ? 2 : 1));
    const std::string lines = trace.Take();
    // Found once and not a second time: the first put loses, and the retry is decided on a fresh
    // row without losing again.
    const size_t race = lines.find("checkAndPut hit a race, retrying op");
    EXPECT_NE(race, std::string::npos) << lines;
    EXPECT_EQ(lines.find("checkAndPut hit a race", race + 1), std::string::npos) << lines;
  }
}

// Eight administrators edit and delete one topic at once. Every successful edit or delete wrote
// the row once, and the row ends as a serial order of them leaves it: the largest count asked, a
// type that one of them set, deleted only by the one delete that succeeded, and every refused
// edit asked for fewer partitions than the topic came to have.
TEST_F(TopicAdmin, ConcurrentEditorsEndInASerialOrder) {
  ASSERT_EQ(admin.CreateTopic("/s:c", 2, CreateTime), 0);
  const int64_t seq = Read("c").updateseq();
  struct Op {
    bool del;
    int count;
    RunnelTimestampType type;
    int result = -1;
  };
  std::vector<std::vector<Op>> plans(8);
  // A fixed seed makes the plans the same on every run; only the interleaving of the threads
  // varies.
  std::mt19937 random(45);
  for (auto& plan : plans) {
    for (int i = 0; i < 6; ++i) {
      // Counts run from 2 to 21, so none is below the 2 partitions the topic starts with. A type
      // is always given, because an edit that repeats the count without one succeeds without a
      // write and would upset the sum of writes checked below.
      plan.push_back({.del = random() % 12 == 0,
                      .count = 2 + static_cast<int>(random() % 20),
                      .type = random() % 2 ? CreateTime : LogAppendTime});
    }
  }
  std::vector<std::thread> threads;
  for (auto& plan : plans) {
    // Threads share no plan, and the outer vector is not resized while they run, so the results
    // need no lock. They may be read only after the joins.
    threads.emplace_back([&plan] {
      int made = -1;
      RunnelAdmin own(nullptr, &made, nullptr, nullptr);
      for (Op& op : plan) {
        // A client that could not be made leaves its error as the result, which the check of
        // allowed results then reports.
        op.result = made != 0 ? made
                    : op.del  ? own.DeleteTopic("/s:c")
                              : own.EditTopic("/s:c", true, op.count, op.type);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  int successes = 0;
  int deletes = 0;
  // The count the topic was created with, which stands if no edit succeeds.
  int largest = 2;
  std::set<int> types;
  for (const auto& plan : plans) {
    for (const Op& op : plan) {
      SCOPED_TRACE(op.count);
      // ENOENT is what an operation gets once the topic is deleted. EINVAL is allowed for edits
      // alone, where it means a refused reduction.
      EXPECT_TRUE(op.result == 0 || op.result == ENOENT || (!op.del && op.result == EINVAL))
          << op.result;
      if (op.result != 0) continue;
      ++successes;
      if (op.del) {
        ++deletes;
      } else {
        largest = std::max(largest, op.count);
        types.insert(op.type);
      }
    }
  }
  const RunnelTopicMetaEntry after = Read("c");
  EXPECT_EQ(after.updateseq(), seq + successes);
  EXPECT_EQ(after.feedids_size(), largest);
  EXPECT_LE(deletes, 1);
  EXPECT_EQ(after.isdeleted(), deletes == 1);
  // The set is empty when no edit succeeded, for instance when a delete came first; the type is
  // then the one given at creation.
  if (!types.empty()) {
    EXPECT_TRUE(types.contains(after.timestamptype()));
  }
  for (const auto& plan : plans) {
    for (const Op& op : plan) {
      if (op.result == EINVAL) {
        // Strictly less, since asking for the current count is accepted. Successful edits never
        // lower the count, so whatever row refused this edit had at most the final number of
        // partitions.
        EXPECT_LT(op.count, largest);
      }
    }
  }
}

TEST_F(TopicAdmin, CompactionIsOneRequestForALiveTopicOfACompactingStream) {
  ASSERT_EQ(admin.CreateTopic("/s:t", 1, CreateTime), 0);
  ASSERT_EQ(admin.CreateTopic("/s:gone", 1, CreateTime), 0);
  ASSERT_EQ(admin.DeleteTopic("/s:gone"), 0);
  {
    TraceCapture trace;
    // The stream was made without compaction, so a live topic is refused too.
    EXPECT_EQ(admin.CompactTopic("/s:t"), EINVAL);
    EXPECT_NE(trace.Take().find("Compaction for stream /s is not enabled. Topic t "),
              std::string::npos);
  }
  SetCompaction(CompactionForceEnable);
  EXPECT_EQ(admin.CompactTopic("/s:none"), ENOENT);
  EXPECT_EQ(admin.CompactTopic("/s:gone"), ENOENT);
  // Neither the missing topic nor the deleted one got as far as a request, although compaction was
  // switched on by then.
  EXPECT_EQ(cluster.Count(kCompaction), 0u);

  SetCompaction(CompactionEnable);
  ASSERT_EQ(admin.CompactTopic("/s:t"), 0);
  const auto calls = cluster.Calls(kCompaction);
  ASSERT_EQ(calls.size(), 1u);
  // Read with a decoder of its own: the stream's fid, then the event (config 1, name, instance).
  const std::string decoded =
      test::RunProgram({"sh", "-c", "protoc --decode_raw 2>&1"}, calls[0].request).output;
  // Field 1 of the request is the stream's fid, whose own fields 1 and 2 are cid and cinum. Fixing
  // the numbers as well as the values catches a change of the wire format that a matching change
  // in the generated classes would hide.
  EXPECT_NE(decoded.find("1 {\n  1: " + std::to_string(stream.cid()) +
                         "\n  2: " + std::to_string(stream.cinum())),
            std::string::npos)
      << decoded;
  EXPECT_NE(decoded.find("3 {\n  1: 1\n  2: \"t\"\n  3: " + std::to_string(Read("t").topicuniq()) +
                         "\n}"),
            std::string::npos)
      << decoded;

  // A server without the feature.
  cluster.On(kCompaction).Once().Reject();
  EXPECT_EQ(admin.CompactTopic("/s:t"), ENOSYS);
  // One request from the success above and one from the refusal: a rejected call is not sent
  // again.
  EXPECT_EQ(cluster.Count(kCompaction), 2u);
}

TEST_F(TopicAdmin, StatisticsCoverOnePartitionOrOneTablet) {
  ASSERT_EQ(admin.CreateTopic("/s:t", 3, CreateTime), 0);
  const int uniq = Read("t").topicuniq();
  RunnelKeyFormat keys;
  // Stores a message row directly in the stream's table, with one cell in family 1. The key
  // carries the topic's instance number, so uniq must be the current one for the row to fall in
  // the range that the statistics ask for.
  const auto put = [&](int feed, int64_t seq) {
    minicluster::RowRecord row;
    row.set_key(Owned(keys.EncodeMsgKey("t", feed, uniq, seq, false)));
    // The remainder keeps the time small even for the sequence near the top of the 64-bit range.
    const int64_t time = 1000 + seq % 1000;
    row.set_puttime(time);
    minicluster::FamilyCells cells;
    cells.columns.push_back({"", {{.time = time, .payload = "m"}}});
    minicluster::StoredFamily& family = *row.add_families();
    family.set_id(1);
    family.set_cells(minicluster::WriteCells(cells));
    cluster.PutRow(stream, row);
  };
  for (int64_t seq : {4, 5, 9}) put(1, seq);
  put(2, 7);
  // One below the largest signed 64-bit value, the highest sequence that still lies under the
  // exclusive end of a partition's range.
  put(1, 0x7ffffffffffffffe);

  TopicFeedStatInfo info;
  ASSERT_EQ(admin.StatTopicFeed("/s:t", 1, false, &info), 0);
  EXPECT_EQ(info.feedid(), 1u);
  EXPECT_EQ(info.minseq(), 4);
  EXPECT_EQ(info.maxseq(), 0x7ffffffffffffffe);
  // The head alone: the range from the sequence below the end.
  cluster.ClearCalls();
  ASSERT_EQ(admin.StatTopicFeed("/s:t", 1, true, &info), 0);
  EXPECT_EQ(info.feedid(), 1u);
  const auto asked = cluster.Requests<TopicFeedStatRequest>(kFeedStat);
  ASSERT_FALSE(asked.empty());
  // The requested range is just the last possible sequence: it starts at 0x7ffffffffffffffe and
  // ends before 0x7fffffffffffffff. The keys are rebuilt here, so the instance number in them is
  // checked too.
  EXPECT_EQ(asked[0].startkey(), Owned(keys.EncodeMsgKey("t", 1, uniq, 0x7ffffffffffffffe, false)));
  EXPECT_EQ(asked[0].endkey(), Owned(keys.EncodeMsgKey("t", 1, uniq, 0x7fffffffffffffff, false)));
  ASSERT_EQ(admin.StatTopicFeed("/s:t", 2, false, &info), 0);
  EXPECT_EQ(info.minseq(), 7);
  EXPECT_EQ(info.maxseq(), 7);
  // Beyond what a key can hold: no range, rather than the whole table.
  EXPECT_EQ(admin.StatTopicFeed("/s:t", 5000, false, &info), EINVAL);

  // The stream's tablets start with the default partitions: partition 1's is the third.
  const std::vector<minicluster::TabletRecord> tablets = cluster.Tablets(stream);
  // Three default partitions and one tablet more; the index used below relies on this layout.
  ASSERT_EQ(tablets.size(), 4u);
  TopicFeedStatResponse resp;
  ASSERT_EQ(admin.StatFeedsOnTablet("/s", tablets[2].fid(), &resp), 0);
  // Partition 2 has a row as well, but it lies in another tablet and must not appear here.
  ASSERT_EQ(resp.feedinfos_size(), 1);
  EXPECT_EQ(resp.feedinfos(0).feedid(), 1u);
  EXPECT_EQ(resp.feedinfos(0).minseq(), 4);
  EXPECT_EQ(admin.StatFeedsOnTablet("/missing", tablets[2].fid(), &resp), EINVAL);
}

// A stale table met by an operation leaves the client's cache, so the next open reopens it; any
// other failure leaves the cached stream alone.
TEST_F(TopicAdmin, AStaleTableLeavesTheCache) {
  RunnelStreamInfo* cached = nullptr;
  ASSERT_EQ(admin.OpenStreamAndCache("/s", &cached), 0);
  admin.CloseStream(cached, 0);  // the cache keeps its own reference
  const FidMsg tablet = cluster.Tablets(stream)[1].fid();
  // Opening a stream afresh scans its table's column families once, while an open served from the
  // cache does not, so this count tells the two apart.
  const auto opens = [&] { return cluster.Count(TableProc(ColumnFamilyScanProc)); };
  TopicFeedStatResponse resp;
  for (const int failure : {EIO, ESTALE}) {
    SCOPED_TRACE(failure);
    // Only one call fails. Getting that same error back means the operation did not quietly try
    // again, as a second call would have gone through.
    cluster.On(kFeedStat).Once().Fail(failure);
    EXPECT_EQ(admin.StatFeedsOnTablet("/s", tablet, &resp), failure);
    // Counted after the failed operation, so that scans it may have made itself are not taken for
    // the reopening.
    const size_t before = opens();
    RunnelStreamInfo* again = nullptr;
    ASSERT_EQ(admin.OpenStreamAndCache("/s", &again), 0);
    // Reopened only when it was evicted.
    EXPECT_EQ(opens(), before + (failure == ESTALE ? 1 : 0));
    admin.CloseStream(again, 0);
  }
}

}  // namespace
}  // namespace vekt::fs
