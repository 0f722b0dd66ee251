// Topic rows read, written under their conditions, created, re-created, taken over and edited on
// a stream of the mini cluster, whose table service judges the conditions in the same transaction
// as the put. Races are forced by a writer that slips in before a put is served.
#include "stream/topics/topic_writes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "format/document/doc_value.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/topics/topic_filters.h"
#include "stream/topics/topic_lookup.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// Tests the life of a topic row under conditional writes: lookups, first creation, refusal,
// re-creation after a delete, take-over by a source table and merging of column families. A write
// names the row it expects, and the service either executes it or reports that the condition
// failed; the update sequence tells a changed row from the one read. The tests follow that
// sequence, count puts to show that nothing was written, and hook the put procedure to let a rival
// in first. A shared fixture provides streams with different defaults, while threads, a second
// process and a seeded model cover contention and long histories.
MiniCluster::Proc Table(DBProg procedure) { return {ProgramId::DBServer, procedure}; }
// The procedure that carries the conditional puts. Tests count its calls through Puts() and hook
// it to fail a put or to slip another writer in.
const MiniCluster::Proc kConditionalPut = Table(JsonUpdateAndGetProc);

ColumnFamily Family(int id, const std::string& name) {
  ColumnFamily family;
  family.set_id(id);
  family.set_name(name);
  return family;
}

// Keeps the order of the row and any duplicates, so comparing with {1, 2} checks the sorting and
// that no family is stored twice.
std::vector<int> Ids(const RunnelTopicMetaEntry& te) {
  std::vector<int> ids;
  for (const ColumnFamily& family : te.tag().srccolumnfamilymap()) ids.push_back(family.id());
  return ids;
}

// `n` threads, each with a client of its own, create the topic at once.
std::vector<int> CreateConcurrently(int n, const char* topic = "race") {
  // The vocabulary's default texts are made on their first use inside the message library, whose
  // ordering the race detector does not see: a topic made and found before the threads start
  // orders them for it.
  {
    int made = -1;
    RunnelClient warm(nullptr, &made, RunnelMagic::kAdmin);
    EXPECT_EQ(made, 0);
    (void)CreateTopicInternal(warm, "/s", "warm", 1, CreateTime, false, nullptr);
    // The first creation's result is ignored because the topic may be left from another call or
    // process. After it the topic must exist, so this one has to find it.
    EXPECT_EQ(CreateTopicInternal(warm, "/s", "warm", 1, CreateTime, false, nullptr), EEXIST);
    warm.CloseClient(nullptr);
  }
  // Starts at -1, which counts neither as created nor as found, so a thread that stored no result
  // upsets the totals.
  std::vector<int> results(static_cast<size_t>(n), -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop moves on. Each thread writes its own slot of
    // a vector that is not resized, so no lock is needed.
    threads.emplace_back([&, i] {
      int made = -1;
      RunnelClient own(nullptr, &made, RunnelMagic::kAdmin);
      results[i] =
          made != 0 ? made : CreateTopicInternal(own, "/s", topic, 1, CreateTime, false, nullptr);
      own.CloseClient(nullptr);
    });
  }
  // The threads refer to locals of this function, so all of them must end before it returns.
  for (std::thread& thread : threads) thread.join();
  return results;
}

class TopicWrites : public testing::Test {
 protected:
  // Makes two streams that differ in one setting: /s permits implicit creation and /n does not.
  // Both default to 3 partitions and LogAppendTime.
  TopicWrites() {
    RunnelTableAttr defaults;
    defaults.set_autocreatetopics(true);
    defaults.set_defaultnumfeedspertopic(3);
    defaults.set_defaulttimestamptype(LogAppendTime);
    stream = MakeStream("/s", defaults);
    defaults.set_autocreatetopics(false);
    (void)MakeStream("/n", defaults);
    if (err != 0) throw std::runtime_error("no streams client");
    // The family id fetched here goes into the conditions and puts of the tests on /s.
    if (client.GetStreamInodeAndDefaults("/s", true, &sinfo, &familyId) != 0) {
      throw std::runtime_error("no stream");
    }
  }
  ~TopicWrites() override {
    client.CloseStream(sinfo, 0);
    client.CloseClient(nullptr);
  }

  // The defaults travel as a serialized message inside the table's options. The fid is taken from
  // the first tablet, as the table is not split.
  FidMsg MakeStream(const char* path, const RunnelTableAttr& defaults) {
    return cluster
        .CreateTable(path, {.families = {{1, "default"}, {2, "topicMeta"}, {3, "partitionAssigns"}},
                            .stream = true,
                            .streamDefaults = defaults.SerializeAsString(),
                            .paths = {{2, "topicMeta"}, {3, "partitionAssigns"}}})[0]
        .table();
  }

  std::string Key(const std::string& topic) {
    // The key is copied out before ReleaseMem, since the view refers to the memory released there.
    StringRef key = client.keyFormat().EncodeTopicMetaKey(topic, false);
    std::string copy(key.view());
    key.ReleaseMem();
    return copy;
  }
  // The stored row; ENOENT-free.
  RunnelTopicMetaEntry Read(const std::string& topic) {
    RunnelTopicMetaEntry te;
    // EXPECT is used because the function returns a value. After a failed lookup the caller goes
    // on with an empty entry.
    EXPECT_EQ(LookupTopicMetaEntry(client, sinfo, true, Key(topic), topic, false, &te), 0) << topic;
    return te;
  }
  // With a null old the row must be absent; otherwise it must still be at old's update sequence. A
  // refused condition returns 0 with executed false, so callers check both.
  int Put(const std::string& topic, const RunnelTopicMetaEntry* old,
          const RunnelTopicMetaEntry& next, bool* executed) {
    return CheckAndPutTopicEntry(client, sinfo, Key(topic), familyId, old, next, executed);
  }
  // Marks the topic deleted, as the administration does.
  void Delete(const std::string& topic, const char* path = "/s") {
    // Opens its own handle because the path may name a stream other than the fixture's.
    RunnelStreamInfo* in = nullptr;
    int id = 0;
    ASSERT_EQ(client.GetStreamInodeAndDefaults(path, true, &in, &id), 0);
    RunnelTopicMetaEntry old;
    ASSERT_EQ(LookupTopicMetaEntry(client, in, true, Key(topic), topic, false, &old), 0);
    // Starts from the whole stored row, so partitions and tag survive the delete; just the flag
    // and the sequence change.
    RunnelTopicMetaEntry next = old;
    next.set_isdeleted(true);
    next.set_updateseq(old.updateseq() + 1);
    bool executed = false;
    EXPECT_EQ(CheckAndPutTopicEntry(client, in, Key(topic), id, &old, next, &executed), 0);
    EXPECT_TRUE(executed);
    client.CloseStream(in, 0);
  }
  // Asks for 2 partitions and CreateTime, which differ from the defaults of 3 and LogAppendTime,
  // so a default used by mistake would show.
  int Create(const std::string& topic, const TopicSource& source = {},
             RunnelTopicMetaEntry* entry = nullptr, const char* path = "/s",
             bool isAutoCreate = false) {
    return MatchOrCreateTopicInternal(client, path, topic, 2, CreateTime, isAutoCreate, source,
                                      entry);
  }
  size_t Puts() { return cluster.Count(kConditionalPut); }

  MiniCluster cluster;
  FidMsg stream;
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  RunnelStreamInfo* sinfo = nullptr;
  int familyId = 0;
};

TEST_F(TopicWrites, LookupsGiveEveryKeyItsOwnStatus) {
  ASSERT_EQ(Create("a"), 0);
  ASSERT_EQ(Create("c"), 0);
  // These strings own the bytes that refs points to, so they must outlive the lookups below.
  const std::string keys[] = {Key("a"), Key("b"), Key("c")};
  const StringRef refs[] = {keys[0], keys[1], keys[2]};
  RunnelTopicMetaEntry entries[3];
  // A mark on the entry of the missing key, to show that the lookup leaves it alone.
  entries[1].set_topicuniq(99);
  int errs[3] = {-1, -1, -1};
  // The call as a whole succeeds although one key is missing; the miss shows up in errs alone.
  ASSERT_EQ(LookupTopicMetaEntries(client, sinfo, true, refs, nullptr, 3, false, entries, errs), 0);
  EXPECT_EQ(errs[0], 0);
  EXPECT_EQ(errs[1], ENOENT);
  EXPECT_EQ(errs[2], 0);
  EXPECT_EQ(entries[0].feedids_size(), 2);
  EXPECT_EQ(entries[1].topicuniq(), 99);  // untouched
  EXPECT_EQ(entries[2].updateseq(), 1);

  RunnelTopicMetaEntry missing;
  EXPECT_EQ(LookupTopicMetaEntry(client, sinfo, true, Key("b"), "b", false, &missing), ENOENT);

  // A get refused as a whole gives every key its error and changes no entry.
  cluster.On(Table(GetProc)).Fail(EACCES);
  // Both get procedures are made to fail, so the result does not depend on which one serves the
  // keys.
  cluster.On(Table(MultiTabletGetProc)).Fail(EACCES);
  const int whole = GetTopicMetaEntries(client, sinfo, refs, nullptr, 3, false, entries, errs);
  EXPECT_NE(whole, 0);
  for (int status : errs) EXPECT_EQ(status, whole);
  EXPECT_EQ(entries[1].topicuniq(), 99);
}

TEST_F(TopicWrites, ARowIsWrittenOnlyUnderItsCondition) {
  RunnelTopicMetaEntry first;
  first.set_updateseq(7);
  first.add_feedids(0);
  bool executed = false;
  ASSERT_EQ(Put("t", nullptr, first, &executed), 0);
  EXPECT_TRUE(executed);
  // A second first row finds the row there.
  RunnelTopicMetaEntry other = first;
  // The different sequence would give the write away if it went through in spite of the existing
  // row.
  other.set_updateseq(100);
  ASSERT_EQ(Put("t", nullptr, other, &executed), 0);
  EXPECT_FALSE(executed);

  // The row is at 7, so a condition on 8 must fail even though the new row itself carries 8.
  RunnelTopicMetaEntry stale;
  stale.set_updateseq(8);
  RunnelTopicMetaEntry next = first;
  next.set_updateseq(8);
  ASSERT_EQ(Put("t", &stale, next, &executed), 0);
  EXPECT_FALSE(executed);
  ASSERT_EQ(Put("t", &first, next, &executed), 0);
  EXPECT_TRUE(executed);
  EXPECT_EQ(Read("t").updateseq(), 8);

  // The flag is still true from the put before, so this also checks that a failed call resets it.
  cluster.On(kConditionalPut).Once().Fail(EACCES);
  EXPECT_EQ(Put("t", &next, first, &executed), EACCES);
  EXPECT_FALSE(executed);
}

// The union of the two conditions, as cursor commits write: absent, or at the sequence read.
TEST_F(TopicWrites, AUnionOfConditionsHoldsWhenEitherDoes) {
  // Writes a row at seq if it is absent or now at expected, and tells whether the put was
  // executed.
  const auto put = [&](int64_t seq, int64_t expected) {
    Arena arena;
    FilterMsg absent;
    FilterMsg equal;
    FilterMsg either;
    BuildFilterForDocExistence(&absent, false, familyId);
    // The value is compared inside the stored document, so the service judges it and no read is
    // needed first.
    BuildFilterForLongValueMatch(&equal, EQUAL, familyId, "v.updateSeq", expected, &arena);
    BuildFilterUnion(&either, absent, equal);
    RunnelTopicMetaEntry te;
    te.set_updateseq(seq);
    const std::string key = Key("u");
    JsonRecord* record = TopicMetaEntryToJsonRec(key, te, &arena);
    // One condition per record; the single union covers the single row.
    FilterMsg* conds[] = {&either};
    int* errs = nullptr;
    bool* executed = nullptr;
    OpTable op = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    EXPECT_EQ(jsonCheckAndPut(op, &arena, conds, &record, 1, &errs, &executed, false), 0);
    return executed != nullptr && executed[0];
  };
  // The three calls walk the cases: the row is missing, then stands at 5 and not at 4, then stands
  // at 5 as expected and moves to 6.
  EXPECT_TRUE(put(5, 99));  // absent
  EXPECT_FALSE(put(6, 4));  // neither
  EXPECT_TRUE(put(6, 5));   // at the sequence read
  EXPECT_EQ(Read("u").updateseq(), 6);
}

TEST_F(TopicWrites, CreationTakesTheStreamDefaultsWithinItsLimits) {
  struct Case {
    std::string topic;
    int numFeeds;
    int ttype;
    int err;
    // Refused cases leave these two at 0; the loop moves on before it reads them.
    int feeds = 0;
    int storedType = 0;
  };
  // A count of 0 and NoTimestampType select the stream's 3 partitions and LogAppendTime. The
  // others sit on the limits: 4095 partitions pass and 4096 do not, a name of 255 characters
  // passes and 256 does not, and "..." is allowed while "." and ".." are not.
  const Case cases[] = {
      {"defaults", 0, NoTimestampType, 0, 3, LogAppendTime},
      {"most", 4095, CreateTime, 0, 4095, CreateTime},
      {"...", 1, LogAppendTime, 0, 1, LogAppendTime},
      {std::string(255, 'n'), 1, CreateTime, 0, 1, CreateTime},
      {"toomany", 4096, CreateTime, EINVAL},
      {"negative", -1, CreateTime, EINVAL},
      {"badtype", 1, 7, EINVAL},
      {".", 1, CreateTime, EINVAL},
      {"..", 1, CreateTime, EINVAL},
      {"", 1, CreateTime, EINVAL},
      {std::string(256, 'n'), 1, CreateTime, EINVAL},
      {"a:b", 1, CreateTime, EINVAL},
      {"a/b", 1, CreateTime, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic.substr(0, 20));
    RunnelTopicMetaEntry entry;
    // Seeded so that a refused call can be seen to clear the entry it was given.
    entry.set_topicuniq(5);
    ASSERT_EQ(CreateTopicInternal(client, "/s", c.topic, c.numFeeds,
                                  static_cast<RunnelTimestampType>(c.ttype), false, &entry),
              c.err);
    if (c.err != 0) {
      EXPECT_FALSE(entry.has_topicuniq());  // cleared
      continue;
    }
    const RunnelTopicMetaEntry stored = Read(c.topic);
    EXPECT_EQ(stored.feedids_size(), c.feeds);
    // Partition ids run from 0 without gaps, so the last of 4095 is 4094.
    EXPECT_EQ(stored.feedids(c.feeds - 1), c.feeds - 1);
    EXPECT_EQ(stored.timestamptype(), c.storedType);
    EXPECT_EQ(stored.topicuniq(), 1);
    EXPECT_EQ(stored.updateseq(), 1);
    EXPECT_EQ(entry.feedids_size(), c.feeds);
  }
}

TEST_F(TopicWrites, ExistingTopicsAreRefusedAndDeletedOnesCreatedAfresh) {
  ASSERT_EQ(Create("t"), 0);
  RunnelTopicMetaEntry entry;
  // The refusal still fills the entry with the row that was found.
  EXPECT_EQ(Create("t", {}, &entry), EEXIST);
  EXPECT_EQ(entry.updateseq(), 1);  // the stored row

  // A deleted topic with a tag and progress: the new row keeps only the counters.
  {
    RunnelTopicMetaEntry old = Read("t");
    // Puts a tag on the row so that the re-creation below has something to drop.
    RunnelTopicMetaEntry next = old;
    next.mutable_tag()->mutable_upstreamdesc()->set_tableuuid("u");
    next.set_updateseq(old.updateseq() + 1);
    bool executed = false;
    ASSERT_EQ(Put("t", &old, next, &executed), 0);
  }
  Delete("t");
  ASSERT_EQ(MatchOrCreateTopicInternal(client, "/s", "t", 4, CreateTime, false, {}, &entry), 0);
  const RunnelTopicMetaEntry stored = Read("t");
  // The topicuniq goes from 1 to 2 because a re-created topic is a new one.
  EXPECT_EQ(stored.topicuniq(), 2);
  // The sequence goes on through the delete: 1 at creation, 2 with the tag, 3 at the delete, 4
  // now.
  EXPECT_EQ(stored.updateseq(), 4);
  EXPECT_FALSE(stored.isdeleted());
  EXPECT_EQ(stored.feedids_size(), 4);
  EXPECT_FALSE(stored.has_tag());

  // Asks to take over a topic that must already exist, so a missing one is reported and not
  // created.
  const TopicSource takeOver{.useExistingTopic = true};
  const size_t puts = Puts();
  EXPECT_EQ(Create("missing", takeOver, &entry), ENOENT);
  EXPECT_EQ(Puts(), puts);
}

TEST_F(TopicWrites, WithoutADefaultCountExistingTopicsAreTakenAsTheyStand) {
  // No default partition count is set here, which leaves a request for 0 partitions with nothing
  // to fall back on.
  RunnelTableAttr defaults;
  defaults.set_autocreatetopics(true);
  (void)MakeStream("/z", defaults);
  ASSERT_EQ(Create("t", {}, nullptr, "/z"), 0);
  RunnelTopicMetaEntry entry;
  // A count of 0 does no harm when the topic exists: the row is found and returned with its 2
  // partitions.
  EXPECT_EQ(CreateTopicInternal(client, "/z", "t", 0, NoTimestampType, true, &entry), EEXIST);
  EXPECT_EQ(entry.feedids_size(), 2);
  // Nothing is written for a topic that would have no partitions, missing or deleted.
  Delete("t", "/z");
  // Counted after the delete, which is itself a put.
  const size_t puts = Puts();
  for (const char* topic : {"t", "new"}) {
    entry.set_topicuniq(5);
    EXPECT_EQ(CreateTopicInternal(client, "/z", topic, 0, NoTimestampType, true, &entry), EINVAL)
        << topic;
    EXPECT_FALSE(entry.has_topicuniq()) << topic;
  }
  EXPECT_EQ(Puts(), puts);
}

TEST_F(TopicWrites, ImplicitCreationNeedsTheStreamsPermission) {
  const size_t puts = Puts();
  // The last argument marks the creation as implicit, which /n does not permit. The refusal comes
  // before any put.
  EXPECT_EQ(Create("t", {}, nullptr, "/n", true), EPERM);
  EXPECT_EQ(Puts(), puts);
  EXPECT_EQ(Create("t", {}, nullptr, "/s", true), 0);
  // An explicit creation on the same stream is permitted.
  ASSERT_EQ(Create("t", {}, nullptr, "/n", false), 0);
  // Also over a deleted topic.
  Delete("t", "/n");
  // The row exists but is marked deleted, so bringing it back counts as a creation and needs the
  // permission too.
  EXPECT_EQ(Create("t", {}, nullptr, "/n", true), EPERM);
}

TEST_F(TopicWrites, ChangelogTopicsAreReusedByTheirSourceTable) {
  TableUpstreamDesc up;
  up.set_tableuuid("u1");
  const ColumnFamily one[] = {Family(1, "a")};
  const ColumnFamily two[] = {Family(2, "b"), Family(1, "a")};  // any order
  ASSERT_EQ(Create("c", {.families = one, .upstreamDesc = &up}), 0);
  EXPECT_EQ(Ids(Read("c")), std::vector<int>{1});

  // The same families again: nothing to write.
  size_t puts = Puts();
  RunnelTopicMetaEntry entry;
  // The same source table gets 0 where another caller would get EEXIST, so a changelog can repeat
  // its creation.
  EXPECT_EQ(Create("c", {.families = one, .upstreamDesc = &up}, &entry), 0);
  EXPECT_EQ(Puts(), puts);
  EXPECT_EQ(entry.updateseq(), 1);

  CDCInfo cdc;
  cdc.set_version(1);
  cdc.set_prevdatatype(CDT_NONE);
  cdc.set_newdatatype(CDT_ROW);
  // Adds family 2 and the capture settings in a single write, so the sequence rises by one, from 1
  // to 2.
  ASSERT_EQ(Create("c", {.families = two, .upstreamDesc = &up, .cdcInfo = &cdc}, &entry), 0);
  RunnelTopicMetaEntry stored = Read("c");
  // The families were given as 2, 1 and are stored in order of id.
  EXPECT_EQ(Ids(stored), (std::vector<int>{1, 2}));
  EXPECT_EQ(stored.updateseq(), 2);
  EXPECT_EQ(stored.tag().cdcinfo().newdatatype(), CDT_ROW);
  EXPECT_EQ(stored.tag().upstreamdesc().tableuuid(), "u1");

  TableUpstreamDesc other;
  other.set_tableuuid("u2");
  // The uuid u2 does not match the recorded u1. Asking to use the existing topic does not get past
  // that either.
  EXPECT_EQ(Create("c", {.families = one, .upstreamDesc = &other}), EEXIST);
  EXPECT_EQ(Create("c", {.families = one, .upstreamDesc = &other, .useExistingTopic = true}),
            EEXIST);
  // The same id under two names is refused, even for a topic that does not exist yet.
  const ColumnFamily twice[] = {Family(1, "a"), Family(1, "b")};
  EXPECT_EQ(Create("d", {.families = twice, .upstreamDesc = &up}), EINVAL);
}

TEST_F(TopicWrites, ATakenOverTopicKeepsEachFamilyOnce) {
  // A topic whose source table is not recorded, holding family 1 already.
  RunnelTopicMetaEntry first;
  first.set_topicuniq(1);
  first.set_updateseq(1);
  first.add_feedids(0);
  *first.mutable_tag()->add_srccolumnfamilymap() = Family(1, "a");
  // The upstream names a cluster but has no table uuid, which leaves the topic open to be claimed.
  first.mutable_tag()->mutable_upstreamdesc()->set_clustername("c");
  bool executed = false;
  ASSERT_EQ(Put("t", nullptr, first, &executed), 0);

  TableUpstreamDesc up;
  up.set_tableuuid("u");
  const ColumnFamily families[] = {Family(1, "a"), Family(2, "b")};
  // Claiming it takes an explicit request; without the flag the topic just counts as existing.
  EXPECT_EQ(Create("t", {.families = families, .upstreamDesc = &up}), EEXIST);
  ASSERT_EQ(Create("t", {.families = families, .upstreamDesc = &up, .useExistingTopic = true}), 0);
  const RunnelTopicMetaEntry stored = Read("t");
  // Family 1 is in both the row and the request and is kept once.
  EXPECT_EQ(Ids(stored), (std::vector<int>{1, 2}));
  EXPECT_EQ(stored.tag().upstreamdesc().tableuuid(), "u");
  // A take-over edits the row, so topicuniq stays at 1 while the sequence goes to 2.
  EXPECT_EQ(stored.topicuniq(), 1);
  EXPECT_EQ(stored.updateseq(), 2);
}

TEST_F(TopicWrites, ACreatorThatLosesTheRaceFindsTheTopic) {
  // Another client creates the topic after this one read it missing, before its put.
  RunnelClient other(nullptr, &err, RunnelMagic::kAdmin);
  ASSERT_EQ(err, 0);
  // Atomic because the hook may run on the thread that serves the put and not on this one.
  std::atomic<int> otherResult{-1};
  // Runs after this client has read the topic as missing and before its put is judged. Once
  // matters: the other client's creation sends a put of the same kind, which must not run the hook
  // again.
  cluster.On(kConditionalPut).Once().Before([&](auto&) {
    otherResult = CreateTopicInternal(other, "/s", "t", 1, CreateTime, false, nullptr);
  });
  RunnelTopicMetaEntry entry;
  // The put loses its condition, and the creator then reports the topic that is now there.
  EXPECT_EQ(CreateTopicInternal(client, "/s", "t", 2, CreateTime, false, &entry), EEXIST);
  EXPECT_EQ(otherResult, 0);
  EXPECT_EQ(entry.feedids_size(), 1);  // the winner's row
  other.CloseClient(nullptr);

  // Many creators at once: one creates, the others find it.
  const std::vector<int> results = CreateConcurrently(8, "many");
  EXPECT_EQ(std::ranges::count(results, 0), 1);
  EXPECT_EQ(std::ranges::count(results, EEXIST), 7);
}

// Creators in two processes: this one and a copy of it, which runs the next test on the same
// cluster. One of all their threads creates the topic; every other finds it.
TEST_F(TopicWrites, OneCreatorOfTwoProcessesWins) {
  // Starts this same test binary again with one test selected. The environment variable keeps that
  // test from skipping itself.
  test::Subprocess child({"/proc/self/exe", "--gtest_filter=TopicCreator.CreatesWhenTold"},
                         {"VEKT_TEST_TOPIC_CREATOR=1"});
  // Past gtest's own lines.
  const auto lineStarting = [&](std::string_view start) {
    std::string line;
    // An empty line ends the search, so the caller gets an empty string when the wanted line does
    // not come.
    while (!(line = child.ReadLine()).empty() && !line.starts_with(start)) {
    }
    return line;
  };
  // Waiting for this line before sending "go" lets both processes start creating at about the same
  // time.
  ASSERT_EQ(lineStarting("ready"), "ready");
  child.Write("go\n");
  const std::vector<int> mine = CreateConcurrently(4);
  const std::string line = lineStarting("created ");
  ASSERT_FALSE(line.empty()) << "the other process said nothing";
  int theirs = -1;
  int found = -1;
  // The format must match the child's printf; 2 means both numbers were read.
  ASSERT_EQ(std::sscanf(line.c_str(), "created %d found %d", &theirs, &found), 2);
  EXPECT_EQ(child.Wait(), 0);
  // Four threads here and four in the child make eight creators: one creates and seven find the
  // topic, whichever process wins.
  EXPECT_EQ(std::ranges::count(mine, 0) + theirs, 1);
  EXPECT_EQ(std::ranges::count(mine, EEXIST) + found, 7);
}

TEST(TopicCreator, CreatesWhenTold) {
  // In an ordinary run no parent is there to say "go" and no fixture has made the stream, so the
  // test skips itself.
  if (getenv("VEKT_TEST_TOPIC_CREATOR") == nullptr) GTEST_SKIP() << "run by another test";
  printf("ready\n");
  // Output to a pipe is buffered. Without the flush the parent would wait for "ready" while this
  // process waits for "go".
  fflush(stdout);
  char go[8] = {};
  ASSERT_NE(fgets(go, sizeof(go), stdin), nullptr);
  const std::vector<int> results = CreateConcurrently(4);
  printf("created %d found %d\n", static_cast<int>(std::ranges::count(results, 0)),
         static_cast<int>(std::ranges::count(results, EEXIST)));
  fflush(stdout);
}

TEST_F(TopicWrites, FamilyEditsMergeIntoTheStoredRow) {
  const ColumnFamily one[] = {Family(1, "a")};
  // The name must be a stream path, a colon and a valid topic. These lack the leading slash or the
  // topic, have a slash or a second colon too many, or name "." or "..".
  for (const char* name : {"s:t", "/s", "/s/:t", "/s:", "/s:a:b", "/s:..", "/s:."}) {
    EXPECT_EQ(MergeTopicEntryColumnFamily(client, name, one, 1), EINVAL) << name;
  }
  EXPECT_EQ(MergeTopicEntryColumnFamily(client, "/s:t", nullptr, 1), EINVAL);
  EXPECT_EQ(MergeTopicEntryColumnFamily(client, "/s:t", one, 0), EINVAL);
  // The arguments are good now, so the missing topic is what gets reported; an edit does not
  // create one.
  EXPECT_EQ(MergeTopicEntryColumnFamily(client, "/s:t", one, 1), ENOENT);

  // A tag without capture settings keeps its families through an edit.
  RunnelTopicMetaEntry first;
  first.set_topicuniq(1);
  first.set_updateseq(1);
  first.add_feedids(0);
  *first.mutable_tag()->add_srccolumnfamilymap() = Family(1, "a");
  first.mutable_tag()->mutable_upstreamdesc()->set_tablepath("/src");
  bool executed = false;
  ASSERT_EQ(Put("t", nullptr, first, &executed), 0);
  const size_t puts = Puts();
  EXPECT_EQ(MergeTopicEntryColumnFamily(client, "/s:t", one, 1), 0);
  EXPECT_EQ(Puts(), puts);  // nothing new

  // One new family and one already stored: the edit adds just family 3 and raises the sequence
  // once.
  const ColumnFamily more[] = {Family(3, "c"), Family(1, "a")};
  ASSERT_EQ(MergeTopicEntryColumnFamily(client, "/s:t", more, 2), 0);
  RunnelTopicMetaEntry stored = Read("t");
  EXPECT_EQ(Ids(stored), (std::vector<int>{1, 3}));
  EXPECT_EQ(stored.updateseq(), 2);
  EXPECT_FALSE(stored.tag().has_cdcinfo());

  // The next edit still finds the families: none is lost.
  const ColumnFamily two[] = {Family(2, "b")};
  ASSERT_EQ(MergeTopicEntryColumnFamily(client, "/s:t", two, 1), 0);
  // Family 2 is sorted in between the stored 1 and 3, not appended.
  EXPECT_EQ(Ids(Read("t")), (std::vector<int>{1, 2, 3}));

  // An editor that loses the race merges into the winner's row.
  const ColumnFamily four[] = {Family(4, "d")};
  const ColumnFamily five[] = {Family(5, "e")};
  // The inner edit adds family 5 after the outer one has read the row but before its put is
  // judged. The outer put is then refused, and the editor has to read again and retry.
  cluster.On(kConditionalPut).Once().Before([&](auto&) {
    EXPECT_EQ(MergeTopicEntryColumnFamily(client, "/s:t", five, 1), 0);
  });
  ASSERT_EQ(MergeTopicEntryColumnFamily(client, "/s:t", four, 1), 0);
  stored = Read("t");
  EXPECT_EQ(Ids(stored), (std::vector<int>{1, 2, 3, 4, 5}));
  // Counted from 1: family 3 makes it 2, family 2 makes it 3, the inner edit 4 and the retried one
  // 5. The refused put adds nothing.
  EXPECT_EQ(stored.updateseq(), 5);

  Delete("t");
  // A deleted row is still stored but counts as missing for an edit.
  EXPECT_EQ(MergeTopicEntryColumnFamily(client, "/s:t", five, 1), ENOENT);
}

// Creations, deletes, re-creations and family edits by three clients in a seeded order, each
// checked against a model of the row.
TEST_F(TopicWrites, SeededEditsMatchAModelOfTheRow) {
  const uint64_t seed = testing::UnitTest::GetInstance()->random_seed();
  std::mt19937_64 random(seed);
  // The steps run one after another, but on a client picked at random, so each client keeps
  // meeting rows that another has changed.
  std::vector<std::unique_ptr<RunnelClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RunnelClient>(nullptr, &err, RunnelMagic::kAdmin));
    ASSERT_EQ(err, 0);
  }
  // What the row should hold. It is updated next to each operation by the same rules and compared
  // after the step.
  struct Model {
    bool exists = false;
    bool deleted = false;
    int uniq = 0;
    int64_t seq = 0;
    std::map<int, std::string> families;
  } model;
  TableUpstreamDesc up;
  up.set_tableuuid("u");
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    RunnelClient& by = *clients[random() % clients.size()];
    std::vector<ColumnFamily> families;
    for (int id = 1; id <= 6; ++id) {
      // Each id is taken one time in three, so empty lists come up as well. The name follows from
      // the id, so a family keeps the same name throughout.
      if (random() % 3 == 0) families.push_back(Family(id, "f" + std::to_string(id)));
    }
    const auto merge = [&] {
      bool changed = false;
      for (const ColumnFamily& family : families) {
        // A family already known keeps its entry, and the result tells whether any was new. That
        // decides whether the service should have written at all.
        auto [at, added] = model.families.try_emplace(family.id(), family.name());
        changed = changed || added;
      }
      return changed;
    };
    switch (random() % 3) {
      case 0: {  // a changelog's creation
        const int result =
            MatchOrCreateTopicInternal(by, "/s", "t", 2, CreateTime, false,
                                       {.families = families, .upstreamDesc = &up}, nullptr);
        // The source table is the same each time, so the call succeeds whether it creates,
        // re-creates or reuses the topic.
        ASSERT_EQ(result, 0);
        // A new row starts both counters at 1. Over a deleted one they go on: uniq 1 and seq 3
        // become 2 and 4, and the old families are dropped.
        if (!model.exists || model.deleted) {
          model.uniq = model.exists ? model.uniq + 1 : 1;
          model.seq = model.exists ? model.seq + 1 : 1;
          model.families.clear();
          merge();
          model.exists = true;
          model.deleted = false;
        } else if (merge()) {
          // On a live topic the sequence moves only when a family was added; otherwise nothing is
          // written.
          ++model.seq;
        }
        break;
      }
      case 1:  // a delete
        // Delete() expects a row to read, and a second delete would raise the sequence again, so
        // the step is skipped.
        if (!model.exists || model.deleted) continue;
        Delete("t");
        model.deleted = true;
        ++model.seq;
        break;
      default: {  // an edit
        const int result = MergeTopicEntryColumnFamily(by, "/s:t", families.data(),
                                                       static_cast<int>(families.size()));
        // Checked before the topic's state, because an empty list is refused whether or not the
        // topic exists.
        if (families.empty()) {
          ASSERT_EQ(result, EINVAL);
        } else if (!model.exists || model.deleted) {
          ASSERT_EQ(result, ENOENT);
        } else {
          ASSERT_EQ(result, 0);
          if (merge()) ++model.seq;
        }
      }
    }
    // Before the first creation there is no row, and Read() would report that as a failure.
    if (!model.exists) continue;
    const RunnelTopicMetaEntry stored = Read("t");
    EXPECT_EQ(stored.isdeleted(), model.deleted);
    EXPECT_EQ(stored.topicuniq(), model.uniq);
    EXPECT_EQ(stored.updateseq(), model.seq);
    std::map<int, std::string> families_;
    for (const ColumnFamily& family : stored.tag().srccolumnfamilymap()) {
      families_.emplace(family.id(), family.name());
    }
    EXPECT_EQ(families_, model.families);
    // The map above folds duplicates together, so the plain count is what reveals a family stored
    // twice.
    EXPECT_EQ(Ids(stored).size(), model.families.size());
  }
  for (auto& each : clients) each->CloseClient(nullptr);
}

TEST_F(TopicWrites, CompactionStatisticsAreReadPartitionByPartition) {
  ASSERT_EQ(CreateTopicInternal(client, "/s", "t", 3, CreateTime, false, nullptr), 0);
  RunnelTopicMetaEntry te = Read("t");
  const std::string key = "\x03Lc";
  // No statistics row exists yet. The lookup still succeeds and gives each of the 3 partitions a
  // status without times.
  ASSERT_EQ(LookupLcStats(client, sinfo, key, "t", &te), 0);
  ASSERT_EQ(te.lcprogress().topicfeedlcstatus_size(), 3);
  EXPECT_EQ(te.lcprogress().numfeeds(), 3);
  EXPECT_FALSE(te.lcprogress().topicfeedlcstatus(1).has_lastlctimems());

  // Statistics for partitions 0 and 2 only.
  Arena arena;
  // A deque does not move its elements when it grows, so references to earlier names stay valid. A
  // vector could reallocate and leave them dangling.
  std::deque<std::string> names;  // the field names, which the document refers to
  Document* root = Document::Alloc(&arena, true, false);
  Document* assigns = Document::Alloc(&arena, false, false);
  Document* stats = Document::Alloc(&arena, false, false);
  stats->set("lcNumFeeds", int64_t{3});
  // Partition 1 is left out on purpose, to see how the reader fills the gap.
  for (int feed : {0, 2}) {
    Document* map = Document::Alloc(&arena, false, false);
    map->set("lcFeedId", int64_t{feed});
    map->set("lastLcTime", int64_t{1000 + feed});
    map->set("lastLcCompactTime", int64_t{500 + feed});
    DocValue* status = DocValue::Alloc(&arena);
    // Stored as an 8-bit value, unlike the long fields around it; the reader has to accept that
    // width.
    status->SetInt8(2);
    map->set(StringRef("lcStatus"), status);
    stats->set(
        StringRef(names.emplace_back(std::string("\x03p00") + static_cast<char>('0' + feed))),
        map->AsDocValue());
  }
  assigns->set("lcStats", stats->AsDocValue());
  root->set("partitionAssigns", assigns->AsDocValue());
  auto* record = NewInArena<JsonRecord>(&arena, key.data(), key.size(), &arena, true, false, false);
  record->setDocument(root);
  int* putErrs = nullptr;
  bool* executed = nullptr;
  OpTable op = sinfo->vekClient()->OpTableOf(*sinfo->inode());
  // The null in place of conditions makes the put unconditional.
  ASSERT_EQ(jsonCheckAndPut(op, &arena, nullptr, &record, 1, &putErrs, &executed, false), 0);

  ASSERT_EQ(LookupLcStats(client, sinfo, key, "t", &te), 0);
  const LogCompactionProgress& progress = te.lcprogress();
  // The entry still held 3 statuses from the first lookup; a count of 3 and not 6 shows that they
  // were replaced.
  ASSERT_EQ(progress.topicfeedlcstatus_size(), 3);
  EXPECT_EQ(progress.topicfeedlcstatus(0).lastlctimems(), 1000u);
  // The time was written as 500 plus the partition number, which makes 502 for partition 2.
  EXPECT_EQ(progress.topicfeedlcstatus(2).lastlccompactedtimems(), 502u);
  EXPECT_EQ(progress.topicfeedlcstatus(2).lcstatus(), 2);
  // The partition without statistics keeps its place and its id, so positions still match
  // partition numbers.
  EXPECT_EQ(progress.topicfeedlcstatus(1).feedid(), 1);
  EXPECT_FALSE(progress.topicfeedlcstatus(1).has_lastlctimems());

  cluster.On(Table(GetProc)).Fail(EACCES);
  cluster.On(Table(MultiTabletGetProc)).Fail(EACCES);
  // A failed get must be reported and not taken for a missing row, which would return 0 as at the
  // start.
  EXPECT_NE(LookupLcStats(client, sinfo, key, "t", &te), 0);
}

TEST_F(TopicWrites, ATopicIsCreatedByTheStreamsFid) {
  // Goes through the table client inside the stream handle and names the stream by fid instead of
  // by path.
  ASSERT_EQ(CreateNewTopicWithStreamFid(stream, "f", 2, CreateTime, sinfo->vekClient()), 0);
  EXPECT_EQ(Read("f").feedids_size(), 2);
  // Once there, it is left as it is.
  EXPECT_EQ(CreateNewTopicWithStreamFid(stream, "f", 5, CreateTime, sinfo->vekClient()), 0);
  // The request for 5 partitions returned 0 as well, but the topic keeps its 2; success does not
  // mean the count was applied.
  EXPECT_EQ(Read("f").feedids_size(), 2);
  EXPECT_EQ(CreateNewTopicWithStreamFid(stream, "f:", 1, CreateTime, sinfo->vekClient()), EINVAL);
  EXPECT_EQ(CreateNewTopicWithStreamFid(stream, "g", 4096, CreateTime, sinfo->vekClient()), EINVAL);
}

TEST(CdcInfoEquals, ComparesTypesAndFieldsInOrder) {
  CDCInfo a;
  a.set_version(1);
  a.set_newdatatype(CDT_ROW);
  Qualifier* f1 = a.add_includefields();
  f1->set_family(1);
  f1->add_qualifiers("x");
  Qualifier* f2 = a.add_includefields();
  f2->set_family(2);
  CDCInfo b = a;
  // The copies now differ in version, and one states CDT_NONE where the other leaves the type
  // unset. They must still compare equal.
  b.set_version(2);
  b.set_prevdatatype(CDT_NONE);
  EXPECT_TRUE(CDCInfoEquals(a, b));
  CDCInfo swapped = a;
  // The same fields in another order count as a different setting.
  swapped.mutable_includefields()->SwapElements(0, 1);
  EXPECT_FALSE(CDCInfoEquals(a, swapped));
  CDCInfo qualifier = a;
  // The family stays the same and one qualifier differs, so the comparison has to go down to the
  // names.
  qualifier.mutable_includefields(0)->set_qualifiers(0, "y");
  EXPECT_FALSE(CDCInfoEquals(a, qualifier));
  CDCInfo type = a;
  type.set_newdatatype(CDT_COLUMNS);
  EXPECT_FALSE(CDCInfoEquals(a, type));
}

}  // namespace
}  // namespace vekt::fs
