// The C consumer on the mini cluster: a group's partitions told to the C rebalance callbacks as
// partition handles, the assignment and subscription handed out for free, commits, pause and
// resume, explicit partitions; the records of a poll and their messages, which outlive the
// consumer's destroy; the assignment lists of groups.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/clock.h"
#include "client/vek_client.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/documents.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/assign_info.h"
#include "stream/consumer/results/result_set.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"
#include "vekt/streams.h"

namespace vekt::fs {
namespace {

// The topic uniq that WriteTopic stores and that WriteAssignment, WriteCursor and Cursor encode
// into their row keys. The value itself is arbitrary, but the writers and the reader must agree on
// it, or a row would be looked for under another key.
constexpr int kUniq = 7;

using Ids = std::set<int>;

// The object behind a live handle.
template <typename T = ListenerImpl>
T* Behind(const void* handle) {
  // The kind is filled in because the call needs somewhere to put it, and is then ignored. The
  // cast is therefore unchecked: the caller must name the right T, ListenerImpl (the default) for
  // a consumer handle and RunnelTopicFeed for a partition handle.
  int32_t kind = 0;
  return static_cast<T*>(RunnelMagic::Behind(handle, &kind));
}

// Starts from -2 because -1 is an id that these tests give to partitions themselves, so a call
// that fails and writes nothing can't be mistaken for a real answer. A failure is recorded without
// stopping the test, which lets the callbacks use this too.
int IdOf(streams_topic_partition_t tp) {
  int id = -2;
  EXPECT_EQ(streams_topic_partition_get_partition_id(tp, &id), 0);
  return id;
}

// A std::string must not be built from a null pointer, so a missing name becomes "(null)" and
// shows up as an ordinary mismatch in the caller's comparison. The name is copied out and, unlike
// the names of get_subscription, not freed here.
std::string NameOf(streams_topic_partition_t tp) {
  char* name = nullptr;
  EXPECT_EQ(streams_topic_partition_get_topic_name(tp, &name), 0);
  return name == nullptr ? "(null)" : name;
}

// What the rebalance callbacks were told, in order: "+" for an assignment, "-" for a revocation.
struct Told {
  // Guards `calls`, which the callbacks append to and the test bodies read, compare and clear.
  // Record takes it only after it has read the handles, so that no streams call is made while it
  // is held.
  std::mutex mtx;
  std::vector<std::pair<char, Ids>> calls;

  // The common body of both callbacks; `ctx` is the Told that the test passed when it subscribed.
  // The ids go into a set, so the order of the partitions within one call doesn't matter, while
  // the order of the calls does. A call with no partitions is still recorded, as an empty set.
  static void Record(char what, streams_topic_partition_t* tps, uint32_t n, void* ctx) {
    auto* self = static_cast<Told*>(ctx);
    Ids ids;
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(NameOf(tps[i]), "/s:t");
      ids.insert(IdOf(tps[i]));
    }
    std::lock_guard lock(self->mtx);
    self->calls.emplace_back(what, ids);
  }
  static void Assigned(streams_topic_partition_t* tps, uint32_t n, void* ctx) {
    Record('+', tps, n, ctx);
  }
  static void Revoked(streams_topic_partition_t* tps, uint32_t n, void* ctx) {
    Record('-', tps, n, ctx);
  }
};

// The fixture: a mini cluster with the stream /s and its topic t of partitions 0, 1 and 2. Topic,
// assignment and cursor rows are put straight into the stream's table through an admin client, and
// Cursor reads them back from the cluster's storage, so the C calls under test are checked against
// data that they did not report themselves. Tests destroy their own consumers; the fixture
// destroys the partition handles made by Partition.
class CConsumer : public testing::Test {
 protected:
  // The table has to exist before WriteTopic opens /s as a stream. The family numbers and names
  // matter to the helpers: Cursor looks for family 3 by number, and WriteAssignment sets its
  // document under the path "partitionAssigns".
  CConsumer() {
    RunnelTableAttr defaults;
    tablets = cluster.CreateTable(
        "/s",
        {.families = {{1, "default"}, {2, "topicMeta"}, {3, "cursors"}, {4, "partitionAssigns"}},
         .stream = true,
         .streamDefaults = defaults.SerializeAsString(),
         .paths = {{2, "topicMeta"}, {3, "cursors"}, {4, "partitionAssigns"}}});
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    // A constructor can't use the ASSERT macros, which return from the function, so a failure is
    // thrown instead; GoogleTest then reports it and the test body doesn't run on a stream without
    // its topic.
    if (err != 0) throw std::runtime_error("no streams client");
    WriteTopic(admin, "t", {0, 1, 2});
    admin.CloseClient(nullptr);
  }

  // This body runs before the members are destroyed, so the cluster is still up while the handles
  // go and while the last consumers finish their deletion. A consumer's deletion can be put off
  // until its records are destroyed, hence the wait at the end, after the test body has released
  // everything.
  ~CConsumer() override {
    for (streams_topic_partition_t tp : partitions) {
      EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
    }
    // Every consumer's deferred deletion has run.
    ListenerImpl::WaitForLiveConsumersAtMost(0);
  }

  // Makes a topic by writing its metadata row instead of asking for its creation: the entry is
  // turned into a JSON record under the encoded topic key and put into the table behind the
  // stream. The partitions that consumers see are exactly the ids in `feeds`; the constructor's
  // {0, 1, 2} gives a topic of three.
  static void WriteTopic(RunnelClient& admin, const char* topic, std::vector<int> feeds) {
    RunnelStreamInfo* sinfo = nullptr;
    ASSERT_EQ(admin.OpenStream("/s", false, &sinfo), 0);
    RunnelTopicMetaEntry te;
    te.set_topicuniq(kUniq);
    te.set_updateseq(1);
    te.set_isdeleted(false);
    for (int f : feeds) te.add_feedids(f);
    te.set_timestamptype(CreateTime);
    Arena arena;
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeTopicMetaKey(StringRef(topic), false);
    JsonRecord* rec = TopicMetaEntryToJsonRec(key, te, &arena);
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    int* errs = nullptr;
    bool* done = nullptr;
    // The null third argument leaves the put without a condition, so the row is written whatever
    // was there before. A failure is recorded with EXPECT rather than ASSERT so that the key and
    // the stream below are still released.
    EXPECT_EQ(jsonCheckAndPut(table, &arena, nullptr, &rec, 1, &errs, &done, false), 0);
    // Released only after the put, because the record was built from the key. In this order it
    // makes no difference whether the record copied the key's bytes or points at them.
    key.ReleaseMem();
    admin.CloseStream(sinfo, 0);
  }

  // A group's assignment of a topic as the meta servers record it: partition i's owner at "p%03x",
  // a stream and a consumer id.
  static void WriteAssignment(const char* topic, const char* group, int64_t partitions,
                              const std::vector<std::pair<std::string, std::string>>& owners) {
    // Runs from a test body, after the constructor has closed its own admin client, so it opens
    // one for itself and closes it at the end.
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    RunnelStreamInfo* sinfo = nullptr;
    ASSERT_EQ(admin.OpenStream("/s", false, &sinfo), 0);
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeTopicAssignKey(StringRef(topic), kUniq, StringRef(group));
    Arena arena;
    // Two nested records: the root carries the row key, and the inner document, without a key,
    // holds the assignment. Both live in the arena, which must stay in scope until the put has
    // returned.
    auto* root = NewInArena<JsonRecord>(&arena, key.data(), key.size(), &arena, true, false, true);
    auto* doc = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, false, false, true);
    doc->set("nF", partitions);
    // Each owner becomes one field, named by the partition number in three hex digits: partition 1
    // is "p001" and partition 10 would be "p00a". The document is filled before it is set into the
    // root, so that it is complete whether set copies it or refers to it.
    for (const auto& [field, value] : owners) doc->set(field.c_str(), StringRef(value));
    root->set("partitionAssigns", doc);
    JsonRecord* rec = root;
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    int* errs = nullptr;
    bool* done = nullptr;
    EXPECT_EQ(jsonCheckAndPut(table, &arena, nullptr, &rec, 1, &errs, &done, false), 0);
    key.ReleaseMem();
    admin.CloseStream(sinfo, 0);
    admin.CloseClient(nullptr);
  }

  // Group g's cursor row of a partition as a client writes it, without a condition.
  static void WriteCursor(int partition, int64_t offset) {
    // Goes around the consumer on purpose: a commit past a partition's end is refused, so a cursor
    // such as 1003 on a partition that ends at 3 can be planted only by writing the row directly.
    int err = -1;
    RunnelClient admin(nullptr, &err, RunnelMagic::kAdmin);
    ASSERT_EQ(err, 0);
    RunnelStreamInfo* sinfo = nullptr;
    ASSERT_EQ(admin.OpenStream("/s", false, &sinfo), 0);
    const RunnelInternalDefaults& names = RunnelInternalDefaults::default_instance();
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeListenerCommitOffsetKey(StringRef("t"), kUniq, partition, "g");
    Arena arena;
    auto* cursor = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, false, false, true);
    // The field and family names are taken from the defaults of the message that defines them
    // rather than spelled out here, so the row keeps the layout that the consumer's own code
    // expects.
    cursor->set(StringRef(names.fcursor()), offset);
    cursor->set(StringRef(names.ftimestamp()), int64_t{0});
    cursor->set(StringRef(names.fassignseqnum()), int64_t{0});
    auto* rec = NewInArena<JsonRecord>(&arena, key.data(), key.size(), &arena, true, false, true);
    rec->set(StringRef(names.cfcursors()), cursor);
    JsonRecord* row = rec;
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    int* errs = nullptr;
    bool* done = nullptr;
    EXPECT_EQ(jsonCheckAndPut(table, &arena, nullptr, &row, 1, &errs, &done, false), 0);
    key.ReleaseMem();
    admin.CloseStream(sinfo, 0);
    admin.CloseClient(nullptr);
  }

  // The offset in group g's cursor row of a partition, or -1 without one.
  int64_t Cursor(int partition) {
    // Reads the cluster's stored row rather than asking a consumer, so a commit counts only if it
    // reached the table. The key is encoded with the same topic, uniq, partition and group as in
    // WriteCursor; another group's cursor would not be found.
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeListenerCommitOffsetKey(StringRef("t"), kUniq, partition, "g");
    const std::optional<minicluster::RowRecord> row = cluster.Row(tablets[0].table(), key.view());
    key.ReleaseMem();
    if (!row) return -1;
    for (const minicluster::StoredFamily& family : row->families()) {
      // Family 3 is "cursors" in the table made by the constructor. A family without columns is
      // passed over, because the lines below take its first column and that column's first cell.
      if (family.id() != 3 || family.columns_size() == 0) continue;
      const std::optional<minicluster::DocumentValue> doc =
          minicluster::ReadDocument(family.columns(0).cells(0).payload());
      // A cell that doesn't parse as a document, or a document without this value, gives -1 just
      // as a missing row does. A committed offset of 0 is therefore distinct from no commit at
      // all, which the tests on empty partitions rely on.
      const minicluster::DocumentValue* offset = doc ? minicluster::ValueAt(*doc, "v.c") : nullptr;
      return offset != nullptr ? offset->number : -1;
    }
    return -1;
  }

  // A null group leaves group.id unset, which makes a consumer outside any group: it can be given
  // explicit partitions, and its commits stay with it. The caller owns the handle and must destroy
  // it, or the fixture's wait for live consumers is not satisfied.
  static streams_consumer_t NewConsumer(const char* group) {
    streams_config_t config = nullptr;
    EXPECT_EQ(streams_config_create(&config), 0);
    if (group != nullptr) {
      EXPECT_EQ(streams_config_set(config, "group.id", group), 0);
    }
    streams_consumer_t consumer = nullptr;
    EXPECT_EQ(streams_consumer_create(config, &consumer), 0);
    EXPECT_EQ(streams_config_destroy(config), 0);  // the consumer has its own copy
    return consumer;
  }

  // What a poll does first: the group's queued subscription work.
  static void RunGroupWork(streams_consumer_t consumer) {
    // The snapshot takes the work that subscribe has queued and the next call carries it out on
    // this thread. The tests can thus look at the assignment and at what the callbacks recorded as
    // soon as this returns, without polling in a loop.
    ASSERT_EQ(Behind(consumer)->snapshotPerSubscrWorkQMap(), 0);
    Behind(consumer)->runSubscriptionWorkItems(nullptr);
  }

  // The fixture keeps the handle and destroys it after the test, so a test must not destroy it
  // too. Making a handle doesn't need the partition to exist: the tests also ask for 5, which the
  // topic lacks, and for -1.
  streams_topic_partition_t Partition(int id, const char* topic = "/s:t") {
    streams_topic_partition_t tp = nullptr;
    EXPECT_EQ(streams_topic_partition_create(topic, id, &tp), 0);
    partitions.push_back(tp);
    return tp;
  }

  // The assignment is the caller's to release in two steps: each handle is destroyed, then the
  // array that held them is freed. The count starts at 99 so that an empty assignment has to be
  // written as 0 and can't pass by being left alone.
  static Ids Assigned(streams_consumer_t consumer) {
    streams_topic_partition_t* tps = nullptr;
    uint32_t n = 99;
    EXPECT_EQ(streams_consumer_get_assignment(consumer, &tps, &n), 0);
    Ids ids;
    for (uint32_t i = 0; i < n; ++i) {
      ids.insert(IdOf(tps[i]));
      EXPECT_EQ(streams_topic_partition_destroy(tps[i]), 0);
    }
    // With nothing assigned no array is handed out; the free that follows accepts the null
    // pointer.
    if (n == 0) {
      EXPECT_EQ(tps, nullptr);
    }
    std::free(tps);
    return ids;
  }

  // Declared first and so destroyed last among these members, after the destructor's body has
  // waited for the consumers that talk to it.
  MiniCluster cluster;
  // What CreateTable returned for /s. Cursor needs the first tablet's table id to find rows in the
  // cluster's storage.
  std::vector<minicluster::TabletRecord> tablets;
  std::vector<streams_topic_partition_t> partitions;
};

// One member follows the whole life of a group subscription: subscribe, be told the partitions,
// commit, pause, resume and leave. As the sole member of g it is given all three partitions, so
// the expected sets don't depend on how partitions are shared out.
TEST_F(CConsumer, AGroupsPartitionsReachTheCallbacksAndCommitsAreItsCursors) {
  Told told;
  streams_consumer_t consumer = NewConsumer("g");
  bool grouped = false;
  ASSERT_EQ(streams_consumer_is_part_of_consumer_group(consumer, &grouped), 0);
  EXPECT_TRUE(grouped);
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(
      streams_consumer_subscribe_topics(consumer, topics, 1, Told::Assigned, Told::Revoked, &told),
      0);
  RunGroupWork(consumer);
  // Checked apart from the callbacks: this asks the consumer for its assignment, and the block
  // below compares what the callbacks were told with it.
  EXPECT_EQ(Assigned(consumer), (Ids{0, 1, 2}));
  {
    std::lock_guard lock(told.mtx);
    // Even the first assignment comes as a pair: a revocation of what was held before, here
    // nothing, and then the assignment of 0, 1 and 2. A callback must therefore cope with a count
    // of 0.
    EXPECT_EQ(told.calls, (std::vector<std::pair<char, Ids>>{{'-', {}}, {'+', {0, 1, 2}}}));
  }
  char** names = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(streams_consumer_get_subscription(consumer, &names, &n), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(names[0], "/s:t");
  // Each name is its own allocation, and so is the array, so the strings are freed first and the
  // array that points to them last.
  std::free(names[0]);
  std::free(names);

  // The commit is the group's cursor row, as the stand-in's own reader finds it: the end of the
  // empty partition, past which nothing can be committed.
  streams_topic_partition_t p1 = Partition(1);
  const int64_t cursors[] = {0};
  ASSERT_EQ(streams_consumer_commit_sync(consumer, &p1, cursors, 1), 0);
  EXPECT_EQ(Cursor(1), 0);
  // Nothing to commit asks nothing of the arrays.
  EXPECT_EQ(streams_consumer_commit_sync(consumer, nullptr, nullptr, 0), 0);

  // Pause and resume reach the assigned partitions only.
  streams_topic_partition_t p2 = Partition(2);
  streams_topic_partition_t p5 = Partition(5);
  // The topic has partitions 0 to 2, so 5 can't be assigned to this consumer. Pause and resume
  // still return 0 with it in the array and act on 2, which means that success alone doesn't tell
  // a caller that each partition was reached.
  const streams_topic_partition_t both[] = {p2, p5};
  ASSERT_EQ(streams_consumer_pause(consumer, both, 2), 0);
  {
    // The consumer's own mutex, held while its entry for the partition is looked up and read,
    // since the consumer may change its assignment from elsewhere. It is let go at the end of the
    // block, before resume is called from this same thread.
    std::lock_guard lock(Behind(consumer)->listenerMtx());
    RunnelTopicFeed* feed = Behind<RunnelTopicFeed>(p2);
    EXPECT_TRUE(Behind(consumer)->FindAssigned(feed)->paused_);
    // Pausing sets one flag and clears the other; the block after resume expects both turned back.
    // Checking the pair makes sure that a resumed partition is really polled again and not merely
    // no longer marked as paused.
    EXPECT_FALSE(Behind(consumer)->FindAssigned(feed)->pollingEnabled_);
  }
  ASSERT_EQ(streams_consumer_resume(consumer, both, 2), 0);
  {
    std::lock_guard lock(Behind(consumer)->listenerMtx());
    RunnelTopicFeed* feed = Behind<RunnelTopicFeed>(p2);
    EXPECT_FALSE(Behind(consumer)->FindAssigned(feed)->paused_);
    EXPECT_TRUE(Behind(consumer)->FindAssigned(feed)->pollingEnabled_);
  }

  // Leaving tells the revocation; a subscribe that is refused keeps no callback (no leak).
  {
    std::lock_guard lock(told.mtx);
    // The record still holds the two calls of the subscription. Emptied here, it shows below just
    // what unsubscribe itself caused: one revocation of 0, 1 and 2, with no assignment after it.
    told.calls.clear();
  }
  ASSERT_EQ(streams_consumer_unsubscribe(consumer), 0);
  {
    std::lock_guard lock(told.mtx);
    EXPECT_EQ(told.calls, (std::vector<std::pair<char, Ids>>{{'-', {0, 1, 2}}}));
  }
  EXPECT_TRUE(Assigned(consumer).empty());
  // Having left its subscription the consumer may take explicit partitions. That puts it in the
  // other mode, which is why the subscription by pattern on the next lines is refused with EINVAL.
  EXPECT_EQ(streams_consumer_assign_partitions(consumer, &p1, 1), 0);
  EXPECT_EQ(
      streams_consumer_subscribe_regex(consumer, "/s:t.*", nullptr, Told::Assigned, nullptr, &told),
      EINVAL);
  EXPECT_EQ(streams_consumer_wakeup(consumer), 0);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// Inside a consumer's rebalance callback, the calls that change or read its subscription would
// wait for the lock that the callback's thread holds: each fails at once with EDEADLK and changes
// nothing. The assignment can be read there, and the consumer goes on afterwards.
TEST_F(CConsumer, CallsThatWouldWaitForTheirOwnRebalanceCallbackFailInsideIt) {
  // What the callback needs and what it found. The results are only collected inside the callback
  // and are compared after the subscription work has returned.
  struct Inside {
    streams_consumer_t consumer = nullptr;
    std::map<std::string, int> results;
    int assignment = -1;
    uint32_t assigned = 0;
  } inside;
  // The lambda captures nothing, as it must to convert to the plain function pointer of the C
  // interface; its state comes through `ctx` instead.
  const auto assigned = [](streams_topic_partition_t* tps, uint32_t n, void* ctx) {
    auto* in = static_cast<Inside*>(ctx);
    // Acts on the first call that brings partitions and on no later one. A call with none has no
    // tps[0] for the assign calls below, and a second run would replace the results of the first.
    if (n == 0 || !in->results.empty()) return;
    streams_consumer_t c = in->consumer;
    const char* topics[] = {"/s:t"};
    streams_consumer_record_t* records = nullptr;
    uint32_t size = 0;
    char** names = nullptr;
    // A braced list is evaluated from left to right, so destroy is tried first and the calls after
    // it also show that the consumer survived the attempt. The poll has a timeout of 0 and the
    // output pointers are valid, so EDEADLK can come only from being inside the callback.
    in->results = {
        {"destroy", streams_consumer_destroy(c)},
        {"subscribe", streams_consumer_subscribe_topics(c, topics, 1, nullptr, nullptr, nullptr)},
        {"subscribe_regex",
         streams_consumer_subscribe_regex(c, "/s:.*", nullptr, nullptr, nullptr, nullptr)},
        {"unsubscribe", streams_consumer_unsubscribe(c)},
        {"assign", streams_consumer_assign_partitions(c, tps, 1)},
        {"assign_more", streams_consumer_assign_more_partitions(c, tps, 1)},
        {"unassign", streams_consumer_unassign_partitions(c, tps, 1)},
        {"get_subscription", streams_consumer_get_subscription(c, &names, &size)},
        {"poll", streams_consumer_poll(c, 0, &records, &size)},
    };
    // Reading the assignment is allowed here and already shows the new partitions. The handles and
    // the array belong to the caller in a callback as anywhere else, so they are released before
    // it returns.
    streams_topic_partition_t* got = nullptr;
    in->assignment = streams_consumer_get_assignment(c, &got, &in->assigned);
    for (uint32_t i = 0; i < in->assigned; ++i) (void)streams_topic_partition_destroy(got[i]);
    std::free(got);
  };
  streams_consumer_t consumer = NewConsumer("g");
  // Set between creating the consumer and subscribing it: the callback uses this handle and can
  // run as soon as there is a subscription.
  inside.consumer = consumer;
  const char* topics[] = {"/s:t"};
  ASSERT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, assigned, nullptr, &inside), 0);
  RunGroupWork(consumer);
  EXPECT_EQ(inside.results, (std::map<std::string, int>{{"destroy", EDEADLK},
                                                        {"subscribe", EDEADLK},
                                                        {"subscribe_regex", EDEADLK},
                                                        {"unsubscribe", EDEADLK},
                                                        {"assign", EDEADLK},
                                                        {"assign_more", EDEADLK},
                                                        {"unassign", EDEADLK},
                                                        {"get_subscription", EDEADLK},
                                                        {"poll", EDEADLK}}));
  EXPECT_EQ(inside.assignment, 0);
  EXPECT_EQ(inside.assigned, 3u);
  // The refused calls left no trace: the unassign, unsubscribe and assign attempted inside would
  // each have changed this set. The destroy that was refused inside the callback succeeds on the
  // next line, outside it.
  EXPECT_EQ(Assigned(consumer), (Ids{0, 1, 2}));
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// A consumer without a group, given its partitions by hand. The set goes from {0, 1} to {0, 1, 2}
// when 2 is added, to {1, 2} when 0 is taken away, and to {2} when assign is called again, since
// assign replaces what was there while assign_more adds to it.
TEST_F(CConsumer, ExplicitPartitionsAreReplacedAddedAndTakenAway) {
  streams_consumer_t consumer = NewConsumer(nullptr);
  bool grouped = true;
  ASSERT_EQ(streams_consumer_is_part_of_consumer_group(consumer, &grouped), 0);
  EXPECT_FALSE(grouped);
  const streams_topic_partition_t first[] = {Partition(0), Partition(1)};
  const streams_topic_partition_t more[] = {Partition(2)};
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, first, 2), 0);
  EXPECT_EQ(Assigned(consumer), (Ids{0, 1}));
  ASSERT_EQ(streams_consumer_assign_more_partitions(consumer, more, 1), 0);
  EXPECT_EQ(Assigned(consumer), (Ids{0, 1, 2}));
  // The count is 1, so only first[0], partition 0, is taken away although the array also holds
  // partition 1.
  ASSERT_EQ(streams_consumer_unassign_partitions(consumer, first, 1), 0);
  EXPECT_EQ(Assigned(consumer), (Ids{1, 2}));
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, more, 1), 0);
  EXPECT_EQ(Assigned(consumer), (Ids{2}));
  // Without a group a commit stays with the consumer; past the end it is refused there too.
  const int64_t cursors[] = {0};
  ASSERT_EQ(streams_consumer_commit_sync(consumer, more, cursors, 1), 0);
  const int64_t past[] = {4};
  // The partition is empty and ends at 0, so 0 could be committed just above and 4 can't. The
  // block below checks that the refused value didn't replace the accepted one in the consumer's
  // memory, where a commit without a group is kept.
  EXPECT_EQ(streams_consumer_commit_sync(consumer, more, past, 1), EINVAL);
  {
    std::lock_guard lock(Behind(consumer)->listenerMtx());
    RunnelTopicFeed* feed = Behind<RunnelTopicFeed>(more[0]);
    EXPECT_EQ(Behind(consumer)->FindAssigned(feed)->commitOff_, 0);
  }
  // Nothing subscribed by name: the consumer's refusal comes back, and nothing is handed out.
  char** names = reinterpret_cast<char**>(1);
  uint32_t n = 7;
  // Both outputs hold junk beforehand, a pointer of 1 and a count of 7, so the checks prove that a
  // refusal clears them. A caller that frees the results without looking at the error code then
  // frees a null pointer.
  EXPECT_EQ(streams_consumer_get_subscription(consumer, &names, &n), EINVAL);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(n, 0u);
  // A refused topic subscription deletes its callback.
  const char* topics[] = {"/s:t"};
  EXPECT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr),
            EINVAL);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// What one record of a poll held.
struct Message {
  // The fields start at -1 so that a getter that fails without writing leaves a value that no
  // message read here can have.
  int partition = -1;
  int64_t offset = -1;
  std::string value;
};

// Polls once; a record's message, if it has one, goes to `got`. The record is destroyed unless
// `keep` is given, which then receives it.
int PollOne(streams_consumer_t consumer, uint64_t timeoutMs, std::vector<Message>* got,
            streams_consumer_record_t* keep = nullptr) {
  streams_consumer_record_t* records = nullptr;
  // Set to 9 so that a poll without records must really write 0. The branch below also expects a
  // null array in that case and hands the error code to the caller, who expects 0 after a timeout
  // and EINTR after a wakeup.
  uint32_t n = 9;
  const int err = streams_consumer_poll(consumer, timeoutMs, &records, &n);
  if (n == 0) {
    EXPECT_EQ(records, nullptr);
    return err;
  }
  // Each poll is expected to hand out at most one record, and the rest of this function looks at
  // records[0] alone. PollMessages relies on this as well: it can stop at exactly n messages.
  EXPECT_EQ(n, 1u);
  streams_consumer_record_t record = records[0];
  uint32_t count = 0;
  EXPECT_EQ(streams_consumer_record_get_message_count(record, &count), 0);
  // A record carries either one message or an error without one. The second kind fails the test
  // with its error code, but still goes through the ownership step below, so that it can't hold up
  // the consumer's deletion.
  if (count == 1) {
    Message m;
    streams_topic_partition_t tp = nullptr;
    EXPECT_EQ(streams_consumer_record_get_topic_partition(record, &tp), 0);
    m.partition = IdOf(tp);
    EXPECT_EQ(NameOf(tp), "/s:t");
    EXPECT_EQ(streams_msg_get_offset(record, 0, &m.offset), 0);
    void* value = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(streams_msg_get_value(record, 0, &value, &size), 0);
    // The pointer leads into the record, which may be destroyed a few lines down, so the bytes are
    // copied. The size is passed along because the value isn't taken to end in a zero byte.
    m.value.assign(static_cast<const char*>(value), size);
    got->push_back(m);
  } else {
    int error = 0;
    EXPECT_EQ(streams_consumer_record_get_error(record, &error), 0);
    ADD_FAILURE() << "a record with error " << error;
  }
  // Exactly one side ends up owning the record: the caller through `keep`, or this function, which
  // destroys it. When the poll brought nothing, `keep` is not written, so the caller should start
  // it at null.
  if (keep != nullptr) {
    *keep = record;
  } else {
    EXPECT_EQ(streams_consumer_record_destroy(record), 0);
  }
  return err;
}

// Where each record sent went, by its value.
struct Sends {
  // Guards the map and the counter, which the producer's completion callback fills while the test
  // body may still be sending.
  std::mutex mtx;
  // Keyed by value, so every record of a test needs a value of its own; two alike would share one
  // entry, and the size check after the flush would come out short.
  std::map<std::string, std::pair<int, int64_t>> at;
  int failed = 0;

  // The producer calls this once a send has ended. It reads the value back from the record, so a
  // record must not be destroyed before its callback has run, which is why the tests flush first.
  static void Done(int32_t err, streams_producer_record_t record, int partition, int64_t offset,
                   void* ctx) {
    auto* self = static_cast<Sends*>(ctx);
    const void* value = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(streams_producer_record_get_value(record, &value, &size), 0);
    std::lock_guard lock(self->mtx);
    // A failed send is counted but still gets its entry, so `at` having the full size doesn't
    // prove success. Tests look at `failed` as well.
    if (err != 0) ++self->failed;
    self->at[std::string(static_cast<const char*>(value), size)] = {partition, offset};
  }
};

// What commit callbacks were told, in order.
struct Commits {
  struct Call {
    std::map<int, int64_t> offsets;  // partition: offset
    int err = -1;
  };
  std::mutex mtx;
  std::condition_variable changed;
  std::vector<Call> calls;

  // Copies the ids and offsets into a Call of its own instead of keeping the pointers, since the
  // arrays are the consumer's and are not used here once the callback has returned. The lock is
  // taken only for the append.
  static void Done(streams_topic_partition_t* tps, int64_t* offsets, uint32_t n, int32_t err,
                   void* ctx) {
    auto* self = static_cast<Commits*>(ctx);
    Call call;
    call.err = err;
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(NameOf(tps[i]), "/s:t");
      call.offsets[IdOf(tps[i])] = offsets[i];
    }
    std::lock_guard lock(self->mtx);
    self->calls.push_back(call);
    self->changed.notify_all();
  }
  // The `n`th call, once it has come.
  Call WaitFor(size_t n) {
    // `n` counts from 1. The condition looks at the number of calls and not at the signal, so a
    // callback that came before the wait is found at once and a spurious wakeup does no harm. The
    // call is returned as a copy, made while the lock is still held.
    std::unique_lock lock(mtx);
    changed.wait(lock, [&] { return calls.size() >= n; });
    return calls[n - 1];
  }
};

// A member of group g that reads from the start, subscribed to /s:t. With `commits` it commits
// automatically, reporting to it, though only at destroy within the test's time.
streams_consumer_t GroupConsumer(Commits* commits = nullptr) {
  streams_config_t config = nullptr;
  EXPECT_EQ(streams_config_create(&config), 0);
  EXPECT_EQ(streams_config_set(config, "group.id", "g"), 0);
  // With "earliest" a group without a cursor starts at the first record, so records sent before
  // the consumer existed are read too. A cursor, where there is one, takes precedence, as the test
  // of the group's next member shows.
  EXPECT_EQ(streams_config_set(config, "auto.offset.reset", "earliest"), 0);
  EXPECT_EQ(streams_config_set(config, "enable.auto.commit", commits ? "true" : "false"), 0);
  // One hour, far longer than a test runs. The periodic commit thus never comes in between, and
  // with automatic commits on, the one made at destroy is the only one to be reported.
  EXPECT_EQ(streams_config_set(config, "auto.commit.interval.ms", "3600000"), 0);
  streams_consumer_t consumer = nullptr;
  EXPECT_EQ(
      streams_consumer_create_v10(config, commits ? Commits::Done : nullptr, commits, &consumer),
      0);
  EXPECT_EQ(streams_config_destroy(config), 0);
  const char* topics[] = {"/s:t"};
  EXPECT_EQ(streams_consumer_subscribe_topics(consumer, topics, 1, nullptr, nullptr, nullptr), 0);
  return consumer;
}

// Polls until `n` messages have come, or for two minutes.
std::vector<Message> PollMessages(streams_consumer_t consumer, size_t n) {
  std::vector<Message> got;
  // A limit on the whole loop, measured on the monotonic clock so that a change of the system time
  // can't shorten or stretch it. Each poll waits 200 ms at most, so the loop also notices the
  // deadline soon after it has passed.
  const uint64_t deadline = MonotonicMillis() + 120000;
  while (got.size() < n && MonotonicMillis() < deadline) {
    EXPECT_EQ(PollOne(consumer, 200, &got), 0);
  }
  // On a timeout this records a failure and still returns the shorter list. Callers that index
  // into the result therefore assert its size first.
  EXPECT_EQ(got.size(), n);
  return got;
}

TEST_F(CConsumer, AGroupReadsEveryRecordOnceAndItsNextMemberStartsAfterTheCommit) {
  // A new seed for each run varies the mix of keys and partitions. The trace prints it with any
  // failure, so that the same sequence can be produced again by putting the number in here.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  Sends sends;
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &producer), 0);
  std::vector<streams_topic_partition_t> byId;
  // The list begins with id -1, a record sent without naming a partition, so an index is one more
  // than its id: byId[0] is -1 and byId[2] is partition 1, the one used for the extra record
  // further down.
  for (int id = -1; id < 3; ++id) byId.push_back(Partition(id));
  constexpr int kRecords = 2000;
  // Sized once and not resized afterwards: the records are created from pointers into these
  // strings, and a vector that grew would move them while the producer may still be reading.
  std::vector<std::string> keys(kRecords);
  std::vector<std::string> values(kRecords);
  std::vector<streams_producer_record_t> records(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    // About one record in four stays without a key and is created with a null key of size 0. The
    // others draw from 1000 keys, so some 1500 keyed records share them and many keys occur more
    // than once.
    if (random() % 4 != 0) keys[i] = "k" + std::to_string(random() % 1000);
    values[i] = "v" + std::to_string(i);
    ASSERT_EQ(streams_producer_record_create(
                  byId[random() % byId.size()], keys[i].empty() ? nullptr : keys[i].data(),
                  static_cast<uint32_t>(keys[i].size()), values[i].data(),
                  static_cast<uint32_t>(values[i].size()), &records[i]),
              0);
    ASSERT_EQ(streams_producer_send(producer, records[i], Sends::Done, &sends), 0);
  }
  // Waits until the sends are done, which also means that their callbacks have read the records.
  // Only then may the records be destroyed and the counts below be final.
  ASSERT_EQ(streams_producer_flush(producer), 0);
  for (streams_producer_record_t r : records) ASSERT_EQ(streams_producer_record_destroy(r), 0);
  {
    std::lock_guard lock(sends.mtx);
    ASSERT_EQ(sends.failed, 0);
    ASSERT_EQ(sends.at.size(), static_cast<size_t>(kRecords));
  }

  // Each record comes back once, where the producer was told it went, in order per partition.
  streams_consumer_t consumer = GroupConsumer();
  std::vector<Message> got;
  // This one deadline covers both reading loops of the test: the second member's loop further down
  // gets what is left of the two minutes.
  const uint64_t deadline = MonotonicMillis() + 120000;
  while (got.size() < static_cast<size_t>(kRecords) && MonotonicMillis() < deadline) {
    ASSERT_EQ(PollOne(consumer, 200, &got), 0);
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kRecords));
  std::map<int, int64_t> next;  // partition: the offset after the last one read
  std::set<std::string> seen;
  for (const Message& m : got) {
    // The set refuses a value it already holds, so a record delivered twice fails here. Together
    // with the count of 2000 asserted above, it also means that none is missing.
    ASSERT_TRUE(seen.insert(m.value).second) << m.value;
    EXPECT_EQ(sends.at[m.value], std::make_pair(m.partition, m.offset)) << m.value;
    // A partition not met before starts at 0 in the map, so its first record must have offset 0
    // and each later one must follow without a gap. The polls may mix the partitions in any way;
    // only the order within each is checked.
    EXPECT_EQ(m.offset, next[m.partition]) << m.value;
    next[m.partition] = m.offset + 1;
  }
  std::vector<streams_topic_partition_t> tps;
  std::vector<int64_t> cursors;
  // The cursor committed is the offset after the last record read, not that record's own: a
  // partition read through offset 699 gets the cursor 700. Committing 699 would make the next
  // member read that record again.
  for (const auto& [partition, offset] : next) {
    tps.push_back(Partition(partition));
    cursors.push_back(offset);
  }
  ASSERT_EQ(streams_consumer_commit_sync(consumer, tps.data(), cursors.data(),
                                         static_cast<uint32_t>(tps.size())),
            0);
  for (const auto& [partition, offset] : next) EXPECT_EQ(Cursor(partition), offset) << partition;
  // Destroyed, the consumer leaves the group, which hands its partitions on at once.
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);

  // A record sent after the commit is the first that the group's next member reads. That member
  // is destroyed before the record it holds, which stays readable.
  streams_producer_record_t extra = nullptr;
  // Partition 1, named explicitly so that the offset to expect is known: the one after the last
  // record read from that partition.
  ASSERT_EQ(streams_producer_record_create(byId[2], nullptr, 0, "extra", 5, &extra), 0);
  ASSERT_EQ(streams_producer_send(producer, extra, Sends::Done, &sends), 0);
  ASSERT_EQ(streams_producer_flush(producer), 0);
  streams_consumer_t member = GroupConsumer();
  std::vector<Message> after;
  streams_consumer_record_t kept = nullptr;
  while (after.empty() && MonotonicMillis() < deadline) {
    ASSERT_EQ(PollOne(member, 200, &after, &kept), 0);
    // A record without a message fills `kept` but adds nothing to `after`. It has to be released
    // before the loop goes round, because the next poll's record would overwrite the only handle
    // to it.
    if (after.empty() && kept != nullptr) {
      EXPECT_EQ(streams_consumer_record_destroy(kept), 0);
      kept = nullptr;
    }
  }
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].value, "extra");
  EXPECT_EQ(after[0].partition, 1);
  // The offset that was committed for partition 1 is the first one that this member reads, so
  // nothing is repeated and nothing skipped across the change of members.
  EXPECT_EQ(after[0].offset, next[1]);
  EXPECT_EQ(streams_consumer_destroy(member), 0);
  void* value = nullptr;
  uint32_t size = 0;
  // The member has been destroyed by now, and the value still comes out of the record. The record
  // is what keeps the data alive, so it is destroyed last, after its bytes have been copied into
  // the string.
  ASSERT_EQ(streams_msg_get_value(kept, 0, &value, &size), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(value), size), "extra");
  EXPECT_EQ(streams_consumer_record_destroy(kept), 0);
  EXPECT_EQ(streams_producer_record_destroy(extra), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

// Three records in each partition, the values naming partition and offset ("p1o2").
void ProduceThreeEach(const std::vector<streams_topic_partition_t>& tps) {
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &producer), 0);
  Sends sends;
  std::vector<std::string> values;
  for (int o = 0; o < 3; ++o) {
    // The offset is the outer loop and the partition the inner one, so the values run p0o0, p1o0,
    // p2o0, p0o1 and so on. That is what makes `i % 3` below the right partition: index 4 is
    // "p1o1" and goes to tps[1]. The caller must pass the partitions in the order 0, 1, 2.
    for (int p = 0; p < 3; ++p) values.push_back("p" + std::to_string(p) + "o" + std::to_string(o));
  }
  std::vector<streams_producer_record_t> records(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(streams_producer_record_create(tps[i % 3], nullptr, 0, values[i].data(),
                                             static_cast<uint32_t>(values[i].size()), &records[i]),
              0);
    ASSERT_EQ(streams_producer_send(producer, records[i], Sends::Done, &sends), 0);
    ASSERT_EQ(streams_producer_flush(producer), 0);  // one row per record, in this order
  }
  for (streams_producer_record_t r : records) EXPECT_EQ(streams_producer_record_destroy(r), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
  EXPECT_EQ(sends.failed, 0);
}

// Every partition holds offsets 0 to 2, so all numbers here can be worked out: after nine messages
// each position is 3, the offset of the next message. The steps build on one another, since each
// commit below depends on where the seeks before it left the positions.
TEST_F(CConsumer, CommitsPositionsAndSeeks) {
  const std::vector<streams_topic_partition_t> p = {Partition(0), Partition(1), Partition(2)};
  ProduceThreeEach(p);
  Commits commits;
  streams_consumer_t consumer = GroupConsumer();
  PollMessages(consumer, 9);
  int64_t offset = -1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(streams_consumer_position(consumer, p[i], &offset), 0);
    EXPECT_EQ(offset, 3);
  }

  // Every position, asynchronously: the commit tells what it covered, which the rows hold.
  ASSERT_EQ(streams_consumer_commit_all_async(consumer, Commits::Done, &commits), 0);
  // The commit was only started, so its rows are looked at after the callback has come. Reading
  // the cursors without this wait would race with the write.
  Commits::Call call = commits.WaitFor(1);
  EXPECT_EQ(call.err, 0);
  EXPECT_EQ(call.offsets, (std::map<int, int64_t>{{0, 3}, {1, 3}, {2, 3}}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Cursor(i), 3) << i;
    ASSERT_EQ(streams_consumer_committed(consumer, p[i], &offset), 0);
    EXPECT_EQ(offset, 3);
  }

  // Seeks move the next poll: to the start, to an offset, to the end.
  ASSERT_EQ(streams_consumer_seek_to_beginning(consumer, &p[0], 1), 0);
  // The other partitions were read to their end, so the one message that can come is the first of
  // partition 0. It also moves that partition's position from 0 to 1, which the commit of all
  // positions further down writes.
  std::vector<Message> again = PollMessages(consumer, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].value, "p0o0");
  // Partition 1 goes to 2 and then to its end without a poll in between, so the position alone is
  // seen to move. Its message at offset 2 isn't read a second time.
  ASSERT_EQ(streams_consumer_seek(consumer, p[1], 2), 0);
  ASSERT_EQ(streams_consumer_position(consumer, p[1], &offset), 0);
  EXPECT_EQ(offset, 2);
  ASSERT_EQ(streams_consumer_seek_to_end(consumer, &p[1], 1), 0);
  ASSERT_EQ(streams_consumer_position(consumer, p[1], &offset), 0);
  EXPECT_EQ(offset, 3);
  // Every position, synchronously: only partition 0 moved, back to 1.
  ASSERT_EQ(streams_consumer_commit_all_sync(consumer), 0);
  // The cursor goes backwards, from 3 to 1, so a commit takes the position as it is and doesn't
  // keep the highest one. It is 1 because one message was handed out after the seek, whatever the
  // consumer may have fetched ahead.
  EXPECT_EQ(Cursor(0), 1);
  EXPECT_EQ(Cursor(1), 3);

  // An asynchronous commit reports the copies of what it was given: the caller's partition and
  // cursor are gone by then.
  {
    streams_topic_partition_t own = nullptr;
    ASSERT_EQ(streams_topic_partition_create("/s:t", 0, &own), 0);
    const int64_t cursor = 2;
    ASSERT_EQ(streams_consumer_commit_async(consumer, &own, &cursor, 1, Commits::Done, &commits),
              0);
    EXPECT_EQ(streams_topic_partition_destroy(own), 0);
  }
  call = commits.WaitFor(2);
  EXPECT_EQ(call.err, 0);
  EXPECT_EQ(call.offsets, (std::map<int, int64_t>{{0, 2}}));
  // The cursor given by the caller is stored, not the position, which is still 1 at this point.
  EXPECT_EQ(Cursor(0), 2);
  // Without a callback nothing is told.
  ASSERT_EQ(streams_consumer_commit_all_async(consumer, nullptr, nullptr), 0);

  // The first offset stamped at or after each time.
  int64_t times[] = {0, std::numeric_limits<int64_t>::max()};
  // These start at -5, which is no offset and not the 0 expected from a success, so an entry that
  // the call left alone would show.
  int64_t offsets[] = {-5, -5};
  int64_t stamps[] = {-5, -5};
  int errors[] = {-5, -5};
  const streams_topic_partition_t asked[] = {p[2], p[2]};
  // The arrays run in parallel: entry i of each belongs to the same question, so one partition can
  // be asked about twice with different times. Time 0 comes before every message and finds offset
  // 0; the largest time lies after all of them, and finding nothing there is not an error.
  ASSERT_EQ(streams_consumer_get_offsets_for_times(consumer, asked, 2, 10000, times, offsets,
                                                   stamps, errors),
            0);
  EXPECT_EQ(offsets[0], 0);
  EXPECT_EQ(errors[0], 0);
  EXPECT_EQ(errors[1], 0);

  // Partition counts: of a topic, of one that is not there, of a name that is no full path.
  uint32_t n = 9;
  ASSERT_EQ(streams_consumer_get_num_partitions(consumer, "/s:t", &n), 0);
  EXPECT_EQ(n, 3u);
  n = 9;
  // The count is set to 9 before each refusal to show that it comes back as 0. For a missing topic
  // any error code will do, while a name that is no full path must give exactly 1.
  EXPECT_NE(streams_consumer_get_num_partitions(consumer, "/s:nosuch", &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(streams_consumer_get_num_partitions(consumer, "nopath", &n), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// A partition's end is the offset its next message gets. A commit past it is refused and writes
// nothing of itself; a seek past it, or a cursor left past it, goes where the reset policy says,
// so that the next message written is read.
TEST_F(CConsumer, OffsetsPastTheEndAreRefusedOrReset) {
  const std::vector<streams_topic_partition_t> p = {Partition(0), Partition(1), Partition(2)};
  ProduceThreeEach(p);  // each partition ends at 3
  streams_consumer_t consumer = GroupConsumer();
  PollMessages(consumer, 9);
  const int64_t past[] = {1003};
  // Each partition ends at 3, so 1003 is refused by the synchronous and by the asynchronous call
  // alike. The second returns EINVAL directly; its callback isn't used to report the refusal.
  EXPECT_EQ(streams_consumer_commit_sync(consumer, &p[0], past, 1), EINVAL);
  Commits commits;
  EXPECT_EQ(streams_consumer_commit_async(consumer, &p[0], past, 1, Commits::Done, &commits),
            EINVAL);
  const streams_topic_partition_t two[] = {p[1], p[2]};
  const int64_t oneOfTwoPast[] = {2, 4};
  // Offset 2 would be fine for partition 1, but 4 is past the end of partition 2, and the one call
  // is refused as a whole. The loop below finds no cursor anywhere, so partition 1 was not
  // committed on its own either.
  EXPECT_EQ(streams_consumer_commit_sync(consumer, two, oneOfTwoPast, 2), EINVAL);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Cursor(i), -1) << i;
  const int64_t atTheEnd[] = {3, 3};
  // An offset equal to the end is allowed: 3 means that all three messages were read. This also
  // leaves partitions 1 and 2 with nothing for the group's next member, which matters below.
  EXPECT_EQ(streams_consumer_commit_sync(consumer, two, atTheEnd, 2), 0);
  EXPECT_EQ(Cursor(1), 3);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  {
    // Looked at after the consumer has been destroyed, when no late callback can come any more.
    std::lock_guard lock(commits.mtx);
    EXPECT_TRUE(commits.calls.empty());  // a refused asynchronous commit is not queued
  }

  // A cursor past the end that an older client wrote: the next member reads partition 0 from its
  // first message under "earliest".
  WriteCursor(0, 1003);
  streams_consumer_t member = GroupConsumer();
  std::vector<Message> got = PollMessages(member, 1);
  ASSERT_EQ(got.size(), 1u);
  // Partitions 1 and 2 have their cursors at the end, so the first message can come only from
  // partition 0. Its cursor of 1003 isn't usable, and the policy "earliest" sends the reader back
  // to offset 0.
  EXPECT_EQ(got[0].partition, 0);
  EXPECT_EQ(got[0].offset, 0);
  EXPECT_EQ(streams_consumer_destroy(member), 0);

  // A seek past the end, by the policy of a consumer of explicit partitions. At the end, the
  // message read is the one written next.
  const struct {
    // A round per reset policy, with the result expected of the seek past the end and the position
    // after it. "earliest" goes to 0 and "latest" to the end at 3; "none" has nowhere to go, so
    // the seek fails with EINVAL and the position stays at 1 from the seek before.
    const char* policy;
    int seek;
    int64_t position;  // after a seek to 1 and then to 103
  } kPolicies[] = {{"earliest", 0, 0}, {"latest", 0, 3}, {"none", EINVAL, 1}};
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &producer), 0);
  streams_producer_record_t next = nullptr;
  // Created once, before the loop, and sent in the "latest" round alone. Sending it changes the
  // partition's end from 3 to 4, so in the round after it 103 is still past the end.
  ASSERT_EQ(streams_producer_record_create(p[1], nullptr, 0, "next", 4, &next), 0);
  Sends sends;
  for (const auto& c : kPolicies) {
    SCOPED_TRACE(c.policy);
    streams_config_t config = nullptr;
    ASSERT_EQ(streams_config_create(&config), 0);
    ASSERT_EQ(streams_config_set(config, "auto.offset.reset", c.policy), 0);
    streams_consumer_t reader = nullptr;
    ASSERT_EQ(streams_consumer_create(config, &reader), 0);
    EXPECT_EQ(streams_config_destroy(config), 0);
    ASSERT_EQ(streams_consumer_assign_partitions(reader, &p[1], 1), 0);
    // A valid seek first gives a known position, different from both 0 and 3, so that each outcome
    // of the next seek can be told from the others.
    ASSERT_EQ(streams_consumer_seek(reader, p[1], 1), 0);
    EXPECT_EQ(streams_consumer_seek(reader, p[1], 103), c.seek);
    int64_t position = -1;
    ASSERT_EQ(streams_consumer_position(reader, p[1], &position), 0);
    EXPECT_EQ(position, c.position);
    // At the end there is nothing to read until another message is written. It is sent only after
    // the position has been checked, so the message that this reader gets is the one written next,
    // at offset 3.
    if (c.position == 3) {
      ASSERT_EQ(streams_producer_send(producer, next, Sends::Done, &sends), 0);
      ASSERT_EQ(streams_producer_flush(producer), 0);
    }
    std::vector<Message> read = PollMessages(reader, 1);
    ASSERT_EQ(read.size(), 1u);
    // The position before the poll is the offset of the message that the poll returns: 0, 3 and 1
    // in the three rounds.
    EXPECT_EQ(read[0].offset, c.position);
    EXPECT_EQ(streams_consumer_destroy(reader), 0);
  }
  EXPECT_EQ(sends.at["next"], std::make_pair(1, int64_t{3}));
  EXPECT_EQ(streams_producer_record_destroy(next), 0);
  EXPECT_EQ(streams_producer_destroy(producer), 0);
}

// Here the callback is given when the consumer is created rather than with a commit, and hears of
// commits that the consumer makes by itself.
TEST_F(CConsumer, TheAutomaticCommitCallbackHearsOfTheLastCommit) {
  const std::vector<streams_topic_partition_t> p = {Partition(0), Partition(1), Partition(2)};
  ProduceThreeEach(p);
  Commits commits;
  streams_consumer_t consumer = GroupConsumer(&commits);
  PollMessages(consumer, 9);
  // The interval is an hour, so destroy is what commits the positions. The callback has run by the
  // time destroy returns, which is why the calls can be checked at once without WaitFor.
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  std::lock_guard lock(commits.mtx);
  ASSERT_EQ(commits.calls.size(), 1u);
  EXPECT_EQ(commits.calls[0].err, 0);
  EXPECT_EQ(commits.calls[0].offsets, (std::map<int, int64_t>{{0, 3}, {1, 3}, {2, 3}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Cursor(i), 3) << i;
}

TEST_F(CConsumer, APollWithoutAMessageHandsOutNothing) {
  streams_consumer_t consumer = NewConsumer(nullptr);
  const streams_topic_partition_t tps[] = {Partition(0)};
  ASSERT_EQ(streams_consumer_assign_partitions(consumer, tps, 1), 0);
  std::vector<Message> got;
  // Nothing was written to the partition, so the poll runs into its 10 ms and returns 0: a timeout
  // is not an error, merely a poll without records.
  EXPECT_EQ(PollOne(consumer, 10, &got), 0);
  // A wakeup that comes first ends the next poll at once.
  ASSERT_EQ(streams_consumer_wakeup(consumer), 0);
  // The wakeup came while nobody was polling and is remembered for this poll. If it were lost, the
  // call would wait out its timeout of an hour instead of returning EINTR.
  EXPECT_EQ(PollOne(consumer, 3600000, &got), EINTR);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// Covers two kinds of results: plain arrays that the caller frees piece by piece, and the list of
// groups, an opaque handle that is read through accessors and released with its own destroy call.
TEST_F(CConsumer, ListingsOfTopicsAndOfGroupsAreTheCallersToFree) {
  streams_consumer_t consumer = NewConsumer(nullptr);
  char** names = nullptr;
  int32_t* partitions = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(streams_consumer_list_topics(consumer, "/s", &names, &partitions, &n), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(names[0], "/s:t");
  EXPECT_EQ(partitions[0], 3);
  // Three kinds of allocation come back: the strings, the array of their pointers and the array of
  // partition counts. Each is freed by itself, the strings before the array that leads to them.
  std::free(names[0]);
  std::free(names);
  std::free(partitions);
  // The consumer's refusal, with nothing handed out.
  names = reinterpret_cast<char**>(1);
  n = 5;
  // A bare topic name instead of the path of a stream. The outputs were filled with junk above, so
  // the next two lines show that a refusal clears them.
  EXPECT_EQ(streams_consumer_list_topics(consumer, "t", &names, &partitions, &n), EINVAL);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(n, 0u);

  // Partitions 0 and 2 belong to c1 and partition 1 to c2. The part before the colon in "x:c1"
  // isn't part of the consumer id that comes back, and "c2", written without one, is read as it
  // stands.
  WriteAssignment("t", "g", 3, {{"p000", "x:c1"}, {"p001", "c2"}, {"p002", "x:c1"}});
  uint32_t groups = 0;
  uint32_t entries = 0;
  streams_assign_list_t list = nullptr;
  ASSERT_EQ(streams_consumer_list_groups(consumer, "/s", nullptr, -1, &groups, &entries, &list), 0);
  EXPECT_EQ(groups, 1u);
  ASSERT_EQ(entries, 1u);
  const char* text = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(streams_assign_info_get_groupid(list, 0, &text, &size), 0);
  EXPECT_EQ(std::string(text, size), "g");
  ASSERT_EQ(streams_assign_info_get_topic(list, 0, &text, &size), 0);
  EXPECT_EQ(std::string(text, size), "t");
  char** consumers = nullptr;
  int numConsumers = 0;
  ASSERT_EQ(streams_assign_info_list_consumers(list, 0, &consumers, &numConsumers), 0);
  std::map<std::string, std::vector<int>> owned;
  // The index k ties a consumer's name to its partitions. Collecting them in a map by name leaves
  // the order in which the consumers are listed open, so the check doesn't depend on it.
  for (int k = 0; k < numConsumers; ++k) {
    int* ids = nullptr;
    int count = 0;
    ASSERT_EQ(streams_assign_info_get_assignment(list, 0, k, &ids, &count), 0);
    // The ids are copied before the array, which is the caller's, is freed. Its length comes from
    // `count` alone.
    owned[consumers[k]].assign(ids, ids + count);
    std::free(ids);
  }
  EXPECT_EQ(owned, (std::map<std::string, std::vector<int>>{{"c1", {0, 2}}, {"c2", {1}}}));
  EXPECT_EQ(streams_assign_info_destroy_all(list), 0);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
}

// Every check prints its own line and refuses with EINVAL, in the order the arguments are tested.
TEST_F(CConsumer, RefusalsPrintTheirLine) {
  streams_consumer_t c = NewConsumer(nullptr);
  streams_topic_partition_t tp = Partition(0);
  streams_topic_partition_t negative = Partition(-1);
  void* const wrong = tp;  // a handle of another kind
  void* out = nullptr;
  const char* topicWithNull[] = {"/s:t", nullptr};
  // The first element is valid and the second is not, so a refusal shows that the functions look
  // at each element and not just at the first. The arrays below with a negative id or cursor are
  // built in the same way.
  const streams_topic_partition_t withWrong[] = {tp, c};
  const streams_topic_partition_t withNegative[] = {tp, negative};
  const int64_t cursors[] = {1, 2};
  const int64_t negativeCursor[] = {1, -1};
  const streams_topic_partition_t twice[] = {tp, tp};
  streams_topic_partition_t* tps = nullptr;
  streams_consumer_record_t* records = nullptr;
  char** names = nullptr;
  uint32_t n = 0;
  bool flag = false;
  void* bytes = nullptr;
  int64_t i64 = 0;
  char* text = nullptr;
  const char* ctext = nullptr;
  int value = 0;
  int* ints = nullptr;
  int32_t* counts = nullptr;
  int64_t ins[] = {0, 0};
  int64_t outs[] = {0, 0};
  int errs[] = {0, 0};
  // For commit_async the callback is tested apart from the other arguments: with a null callback
  // its line is printed even after another check has already refused the call, so two lines can
  // appear. The cases without the second line pass this callback.
  const streams_commit_cb commitCb = Commits::Done;
  // An empty list on the stack stands in for an assignment list. Every index is outside it, so the
  // accessors reach their index check and stop there. It must not be given to destroy_all, which
  // is for lists on the heap; that function is tried with null alone.
  std::vector<AssignInfo*> list;
  using Call = std::function<int()>;
  // The checks of the functions that take a consumer and partitions, by the line of a negative id.
  auto partitionFamily =
      [&](const char* negativeLine,
          int32_t (*f)(streams_consumer_t, const streams_topic_partition_t*, uint32_t)) {
        // These calls run after this lambda has returned, so the function pointer is copied into
        // them; the two arrays belong to the test body and outlive them. The arguments fix the
        // order of the checks: with a count of 1 the null array is reported although the handle is
        // wrong too, and with a count of 0 the null array passes and the handle is reported.
        return std::vector<std::pair<const char*, Call>>{
            {"consumer handle is NULL\n", [=] { return f(nullptr, nullptr, 1); }},
            {"topic partition array is NULL\n", [=] { return f(wrong, nullptr, 1); }},
            {"Invalid streams_consumer_t\n", [=] { return f(wrong, nullptr, 0); }},
            {"Invalid streams_topic_partition_t\n", [=, &withWrong] { return f(c, withWrong, 2); }},
            {negativeLine, [=, &withNegative] { return f(c, withNegative, 2); }},
        };
      };
  // Each case pairs the exact text on stderr with a call. Later arguments are often wrong as well,
  // so the line printed proves which check comes first: subscribe_topics with a handle of the
  // wrong kind and a null array reports the array. When adding a check to a function, its place in
  // this order has to be kept.
  std::vector<std::pair<const char*, Call>> cases = {
      {"consumer is NULL\n", [&] { return streams_consumer_create(wrong, nullptr); }},
      {"Invalid streams_config_t\n", [&] { return streams_consumer_create(wrong, &out); }},
      {"consumer is NULL\n", [&] { return streams_consumer_destroy(nullptr); }},
      {"Invalid streams_consumer_t\n", [&] { return streams_consumer_destroy(wrong); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_subscribe_topics(nullptr, nullptr, 1, 0, 0, 0); }},
      {"topic array is NULL\n",
       [&] { return streams_consumer_subscribe_topics(wrong, nullptr, 1, 0, 0, 0); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_subscribe_topics(wrong, topicWithNull, 2, 0, 0, 0); }},
      {"topic name is NULL\n",
       [&] { return streams_consumer_subscribe_topics(c, topicWithNull, 2, 0, 0, 0); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_subscribe_regex(nullptr, nullptr, nullptr, 0, 0, 0); }},
      {"topic regex is NULL\n",
       [&] { return streams_consumer_subscribe_regex(wrong, nullptr, nullptr, 0, 0, 0); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_subscribe_regex(wrong, "/s:t.*", nullptr, 0, 0, 0); }},
      {"consumer handle is NULL\n", [&] { return streams_consumer_unsubscribe(nullptr); }},
      {"Invalid streams_consumer_t\n", [&] { return streams_consumer_unsubscribe(wrong); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_get_assignment(nullptr, nullptr, nullptr); }},
      {"NULL input variable\n",
       [&] { return streams_consumer_get_assignment(wrong, nullptr, &n); }},
      {"NULL input variable\n",
       [&] { return streams_consumer_get_assignment(wrong, &tps, nullptr); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_get_assignment(wrong, &tps, &n); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_get_subscription(nullptr, nullptr, nullptr); }},
      {"NULL input variable\n",
       [&] { return streams_consumer_get_subscription(wrong, nullptr, &n); }},
      {"NULL input variable\n",
       [&] { return streams_consumer_get_subscription(wrong, &names, nullptr); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_get_subscription(wrong, &names, &n); }},
      // A commit of nothing tests only the consumer.
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_commit_sync(nullptr, nullptr, nullptr, 1); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_commit_sync(wrong, nullptr, nullptr, 0); }},
      {"topic partition array is NULL\n",
       [&] { return streams_consumer_commit_sync(wrong, nullptr, nullptr, 1); }},
      {"cursor array is NULL\n",
       [&] { return streams_consumer_commit_sync(wrong, twice, nullptr, 1); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_commit_sync(wrong, twice, cursors, 1); }},
      {"Invalid streams_topic_partition_t\n",
       [&] { return streams_consumer_commit_sync(c, withWrong, cursors, 2); }},
      {"Partition id is negative\n",
       [&] { return streams_consumer_commit_sync(c, withNegative, cursors, 2); }},
      {"cursor value is negative\n",
       [&] { return streams_consumer_commit_sync(c, twice, negativeCursor, 2); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_poll(nullptr, 0, nullptr, nullptr); }},
      {"Record array is NULL\n", [&] { return streams_consumer_poll(wrong, 0, nullptr, nullptr); }},
      {"records_size is NULL\n",
       [&] { return streams_consumer_poll(wrong, 0, &records, nullptr); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_poll(wrong, 0, &records, &n); }},
      {"topic_names is NULL\n",
       [&] { return streams_consumer_list_topics(nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"num_partitions is NULL\n",
       [&] { return streams_consumer_list_topics(nullptr, nullptr, &names, nullptr, nullptr); }},
      {"num_topics is NULL\n",
       [&] { return streams_consumer_list_topics(nullptr, nullptr, &names, &counts, nullptr); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_list_topics(nullptr, nullptr, &names, &counts, &n); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_list_topics(wrong, "/s", &names, &counts, &n); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_list_groups(nullptr, "/s", 0, 0, 0, 0, 0); }},
      {"num_groups is NULL\n",
       [&] { return streams_consumer_list_groups(wrong, "/s", 0, 0, nullptr, 0, 0); }},
      {"assignmentSize is NULL\n",
       [&] { return streams_consumer_list_groups(wrong, "/s", 0, 0, &n, nullptr, 0); }},
      {"assignVector is NULL\n",
       [&] { return streams_consumer_list_groups(wrong, "/s", 0, 0, &n, &n, nullptr); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_list_groups(wrong, "/s", 0, 0, &n, &n, &out); }},
      {"consumer is NULL\n",
       [&] { return streams_consumer_create_v10(wrong, nullptr, nullptr, nullptr); }},
      {"Invalid streams_config_t\n",
       [&] { return streams_consumer_create_v10(wrong, commitCb, nullptr, &out); }},
      {"consumer handle is NULL\nconsumer commit callback is NULL\n",
       [&] { return streams_consumer_commit_async(nullptr, nullptr, nullptr, 0, nullptr, 0); }},
      {"consumer commit callback is NULL\n",
       [&] { return streams_consumer_commit_async(c, twice, cursors, 2, nullptr, 0); }},
      {"cursor value is negative\nconsumer commit callback is NULL\n",
       [&] { return streams_consumer_commit_async(c, twice, negativeCursor, 2, nullptr, 0); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_commit_async(nullptr, nullptr, nullptr, 0, commitCb, 0); }},
      {"cursor array is NULL\n",
       [&] { return streams_consumer_commit_async(wrong, twice, nullptr, 1, commitCb, 0); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_commit_async(wrong, nullptr, nullptr, 0, commitCb, 0); }},
      {"Partition id is negative\n",
       [&] { return streams_consumer_commit_async(c, withNegative, cursors, 2, commitCb, 0); }},
      {"consumer handle is NULL\n", [&] { return streams_consumer_commit_all_sync(nullptr); }},
      {"Invalid streams_consumer_t\n", [&] { return streams_consumer_commit_all_sync(wrong); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_commit_all_async(nullptr, nullptr, nullptr); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_commit_all_async(wrong, commitCb, nullptr); }},
      {"consumer handle is NULL\n", [&] { return streams_consumer_seek(nullptr, nullptr, -1); }},
      {"topic partition is NULL\n", [&] { return streams_consumer_seek(wrong, nullptr, -1); }},
      {"offset is negative\n", [&] { return streams_consumer_seek(wrong, tp, -1); }},
      {"Invalid streams_consumer_t\n", [&] { return streams_consumer_seek(wrong, tp, 0); }},
      {"Invalid streams_topic_partition_t\n", [&] { return streams_consumer_seek(c, c, 0); }},
      {"Partition id is negative\n", [&] { return streams_consumer_seek(c, negative, 0); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_committed(nullptr, nullptr, nullptr); }},
      {"topic partition is NULL\n",
       [&] { return streams_consumer_committed(wrong, nullptr, nullptr); }},
      {"offset is NULL\n", [&] { return streams_consumer_committed(wrong, tp, nullptr); }},
      {"Invalid streams_consumer_t\n", [&] { return streams_consumer_committed(wrong, tp, &i64); }},
      {"Invalid streams_topic_partition_t\n",
       [&] { return streams_consumer_committed(c, c, &i64); }},
      {"Invalid topic partition Id\n",
       [&] { return streams_consumer_committed(c, negative, &i64); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_position(nullptr, nullptr, nullptr); }},
      {"topic partition is NULL\n",
       [&] { return streams_consumer_position(wrong, nullptr, nullptr); }},
      {"offset is NULL\n", [&] { return streams_consumer_position(wrong, tp, nullptr); }},
      {"Invalid streams_consumer_t\n", [&] { return streams_consumer_position(wrong, tp, &i64); }},
      {"Invalid streams_topic_partition_t\n",
       [&] { return streams_consumer_position(c, c, &i64); }},
      {"Invalid topic partition Id\n",
       [&] { return streams_consumer_position(c, negative, &i64); }},
      // A NULL array is refused even with nothing in it.
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_get_offsets_for_times(nullptr, 0, 0, 0, 0, 0, 0, 0); }},
      {"topic partition array is NULL\n",
       [&] { return streams_consumer_get_offsets_for_times(wrong, 0, 0, 0, 0, 0, 0, 0); }},
      {"output offsets array is NULL\n",
       [&] { return streams_consumer_get_offsets_for_times(wrong, twice, 1, 0, 0, 0, 0, 0); }},
      {"output errors array is NULL\n",
       [&] { return streams_consumer_get_offsets_for_times(wrong, twice, 1, 0, 0, outs, 0, 0); }},
      {"times is NULL\n",
       [&] {
         // The times are tested after the two output arrays, although they come before them in the
         // argument list: the cases above fail on an output array while the times are null as
         // well. The array of timestamps is null here too and isn't complained about, so it is
         // optional.
         return streams_consumer_get_offsets_for_times(wrong, twice, 1, 0, 0, outs, 0, errs);
       }},
      {"Invalid streams_consumer_t\n",
       [&] {
         // With a count of 0 the null times are accepted, and the check goes on to the handle. The
         // partition and output arrays are not excused in this way.
         return streams_consumer_get_offsets_for_times(wrong, twice, 0, 0, 0, outs, 0, errs);
       }},
      {"Invalid streams_topic_partition_t\n",
       [&] {
         return streams_consumer_get_offsets_for_times(c, withWrong, 2, 0, ins, outs, 0, errs);
       }},
      {"Invalid topic partition Id\n",
       [&] {
         return streams_consumer_get_offsets_for_times(c, withNegative, 2, 0, ins, outs, 0, errs);
       }},
      {"topic name is NULL\n",
       [&] { return streams_consumer_get_num_partitions(nullptr, nullptr, nullptr); }},
      {"num_partitions is NULL\n",
       [&] { return streams_consumer_get_num_partitions(nullptr, "/s:t", nullptr); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_get_num_partitions(nullptr, "/s:t", &n); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_get_num_partitions(wrong, "/s:t", &n); }},
      {"consumer handle is NULL\n", [&] { return streams_consumer_wakeup(nullptr); }},
      {"Invalid streams_consumer_t\n", [&] { return streams_consumer_wakeup(wrong); }},
      {"consumer handle is NULL\n",
       [&] { return streams_consumer_is_part_of_consumer_group(nullptr, nullptr); }},
      {"is_part_of_group is NULL\n",
       [&] { return streams_consumer_is_part_of_consumer_group(wrong, nullptr); }},
      {"Invalid streams_consumer_t\n",
       [&] { return streams_consumer_is_part_of_consumer_group(wrong, &flag); }},
      {"consumer record is NULL\n",
       [&] { return streams_consumer_record_get_topic_partition(nullptr, nullptr); }},
      {"topic partition is NULL\n",
       [&] { return streams_consumer_record_get_topic_partition(wrong, nullptr); }},
      {"Invalid streams_consumer_record_t\n",
       [&] { return streams_consumer_record_get_topic_partition(wrong, &out); }},
      {"consumer record is NULL\n",
       [&] { return streams_consumer_record_get_message_count(nullptr, nullptr); }},
      {"num msg is NULL\n",
       [&] { return streams_consumer_record_get_message_count(wrong, nullptr); }},
      {"Invalid streams_consumer_record_t\n",
       [&] { return streams_consumer_record_get_message_count(wrong, &n); }},
      {"consumer record is NULL\n",
       [&] { return streams_consumer_record_get_error(nullptr, nullptr); }},
      {"error is NULL\n", [&] { return streams_consumer_record_get_error(wrong, nullptr); }},
      {"Invalid streams_consumer_record_t\n",
       [&] { return streams_consumer_record_get_error(wrong, &value); }},
      {"consumer record is NULL\n", [&] { return streams_consumer_record_destroy(nullptr); }},
      {"Invalid streams_consumer_record_t\n",
       [&] { return streams_consumer_record_destroy(wrong); }},
      {"consumer record is NULL\n", [&] { return streams_msg_get_key(nullptr, 0, 0, 0); }},
      {"key is NULL\n", [&] { return streams_msg_get_key(wrong, 0, nullptr, nullptr); }},
      {"key size is NULL\n", [&] { return streams_msg_get_key(wrong, 0, &bytes, nullptr); }},
      {"Invalid streams_consumer_record_t\n",
       [&] { return streams_msg_get_key(wrong, 0, &bytes, &n); }},
      {"consumer record is NULL\n", [&] { return streams_msg_get_value(nullptr, 0, 0, 0); }},
      {"value is NULL\n", [&] { return streams_msg_get_value(wrong, 0, nullptr, nullptr); }},
      {"value size is NULL\n", [&] { return streams_msg_get_value(wrong, 0, &bytes, nullptr); }},
      {"Invalid streams_consumer_record_t\n",
       [&] { return streams_msg_get_value(wrong, 0, &bytes, &n); }},
      {"consumer record is NULL\n", [&] { return streams_msg_get_offset(nullptr, 0, 0); }},
      {"offset is NULL\n", [&] { return streams_msg_get_offset(wrong, 0, nullptr); }},
      {"Invalid streams_consumer_record_t\n",
       [&] { return streams_msg_get_offset(wrong, 0, &i64); }},
      {"consumer record is NULL\n",
       [&] { return streams_msg_get_timestamp(nullptr, 0, nullptr, nullptr); }},
      {"timestamp is NULL\n", [&] { return streams_msg_get_timestamp(wrong, 0, nullptr, &value); }},
      {"Invalid streams_consumer_record_t\n",
       [&] { return streams_msg_get_timestamp(wrong, 0, &i64, nullptr); }},
      {"consumer record is NULL\n", [&] { return streams_msg_get_producer(nullptr, 0, 0); }},
      {"value is NULL\n", [&] { return streams_msg_get_producer(wrong, 0, nullptr); }},
      {"Invalid streams_consumer_record_t\n",
       [&] { return streams_msg_get_producer(wrong, 0, &text); }},
      {"assign info is NULL\n",
       [&] { return streams_assign_info_get_stream(nullptr, 0, nullptr, nullptr); }},
      {"stream is NULL\n",
       [&] { return streams_assign_info_get_stream(&list, 0, nullptr, nullptr); }},
      {"stream_size is NULL\n",
       [&] { return streams_assign_info_get_stream(&list, 0, &ctext, nullptr); }},
      {"index is Invalid\n", [&] { return streams_assign_info_get_stream(&list, 0, &ctext, &n); }},
      {"assign info is NULL\n",
       [&] { return streams_assign_info_get_topic(nullptr, 0, nullptr, nullptr); }},
      {"topic is NULL\n",
       [&] { return streams_assign_info_get_topic(&list, 0, nullptr, nullptr); }},
      {"topic_size is NULL\n",
       [&] { return streams_assign_info_get_topic(&list, 0, &ctext, nullptr); }},
      {"index is Invalid\n", [&] { return streams_assign_info_get_topic(&list, 0, &ctext, &n); }},
      {"assign info is NULL\n",
       [&] { return streams_assign_info_get_groupid(nullptr, 0, nullptr, nullptr); }},
      {"group is NULL\n",
       [&] { return streams_assign_info_get_groupid(&list, 0, nullptr, nullptr); }},
      {"group_size is NULL\n",
       [&] { return streams_assign_info_get_groupid(&list, 0, &ctext, nullptr); }},
      {"index is Invalid\n",
       [&] { return streams_assign_info_get_groupid(&list, -1, &ctext, &n); }},
      {"assign info is NULL\n", [&] { return streams_assign_info_get_error(nullptr, 0, 0); }},
      {"error is NULL\n", [&] { return streams_assign_info_get_error(&list, 0, nullptr); }},
      {"index is Invalid\n", [&] { return streams_assign_info_get_error(&list, 0, &value); }},
      {"assign info is NULL\n",
       [&] { return streams_assign_info_get_num_consumers(nullptr, 0, nullptr); }},
      {"num_consumers is NULL\n",
       [&] { return streams_assign_info_get_num_consumers(&list, 0, nullptr); }},
      {"index is Invalid\n",
       [&] { return streams_assign_info_get_num_consumers(&list, 0, &value); }},
      {"assign info is NULL\n",
       [&] { return streams_assign_info_list_consumers(nullptr, 0, nullptr, nullptr); }},
      {"consumers is NULL\n",
       [&] { return streams_assign_info_list_consumers(&list, 0, nullptr, nullptr); }},
      {"num_consumers is NULL\n",
       [&] { return streams_assign_info_list_consumers(&list, 0, &names, nullptr); }},
      {"index is Invalid\n",
       [&] { return streams_assign_info_list_consumers(&list, 0, &names, &value); }},
      {"assign info is NULL\n",
       [&] { return streams_assign_info_get_assignment(nullptr, 0, 0, nullptr, nullptr); }},
      {"assignments is NULL\n",
       [&] { return streams_assign_info_get_assignment(&list, 0, 0, nullptr, nullptr); }},
      {"size is NULL\n",
       [&] { return streams_assign_info_get_assignment(&list, 0, 0, &ints, nullptr); }},
      {"index is Invalid\n",
       [&] { return streams_assign_info_get_assignment(&list, 0, 0, &ints, &value); }},
      {"assign info is NULL\n", [&] { return streams_assign_info_destroy(nullptr, 0); }},
      {"index is Invalid\n", [&] { return streams_assign_info_destroy(&list, 0); }},
      {"assign info is NULL\n", [&] { return streams_assign_info_destroy_all(nullptr); }},
  };
  // The seven functions share one shape and one order of checks and differ only in how they word a
  // negative id. Each adds five cases, 35 in all, to the list above.
  for (auto [negativeLine, f] :
       std::vector<std::pair<const char*, int32_t (*)(streams_consumer_t,
                                                      const streams_topic_partition_t*, uint32_t)>>{
           {"Invalid topic partition id\n", streams_consumer_assign_partitions},
           {"Invalid topic partition id\n", streams_consumer_assign_more_partitions},
           {"Invalid topic partition id\n", streams_consumer_unassign_partitions},
           {"Partition id is negative\n", streams_consumer_pause},
           {"Partition id is negative\n", streams_consumer_resume},
           {"Invalid topic partition Id\n", streams_consumer_seek_to_beginning},
           {"Invalid topic partition Id\n", streams_consumer_seek_to_end},
       }) {
    // In this loop `c` is a case and hides the consumer of the same name; the calls inside the
    // cases captured the consumer earlier and are not affected.
    for (auto& c : partitionFamily(negativeLine, f)) cases.push_back(c);
  }
  for (const auto& [line, call] : cases) {
    SCOPED_TRACE(line);
    // Captured anew for each case, so a line can't be credited to the wrong call. The text is
    // compared whole, which also catches a second message after the expected one.
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(), EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
  }
  // Several cases passed the address of `out` for a new handle or list. It is still null, so no
  // refused call handed anything out.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(streams_consumer_destroy(c), 0);
}

// A poll's one-message result on a consumer, as the poll fills it.
struct Polled {
  // Builds a record without a poll: a result set on the consumer behind the handle, with an entry
  // for one partition. The test fills the entry with a message or an error and then calls Hand for
  // the C handle.
  Polled(streams_consumer_t consumer, RunnelTopicFeed* feed) {
    // Not deleted by this struct. The handle from Hand carries the set with it, and destroying the
    // record gives the set back, so each Polled needs its record destroyed exactly once.
    set = new OneMessageListenerResultSet(Behind(consumer));
    record = set->LookupOrCreateFeed(feed, nullptr);
  }
  streams_consumer_record_t Hand() {
    ListenerResultSetFeed** records = nullptr;
    uint32_t n = 0;
    // The step that turns the set into the array of records that a C caller sees. One partition
    // gives one record; with any other number a null handle is returned, and the test fails on it
    // instead of reading past the array.
    set->EncodeCResultSet(&records, &n);
    EXPECT_EQ(n, 1u);
    return n == 1 ? records[0]->Handle() : nullptr;
  }
  OneMessageListenerResultSet* set;
  ListenerResultSetFeed* record;
};

// Only points at the string's bytes, so the string must outlive the use of the result. A temporary
// such as the one in Bytes("") lasts until the end of the full expression, which is long enough
// for the call it is passed to.
BinaryValue Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size())};
}

TEST_F(CConsumer, RecordsReadTheirMessageAndOutliveTheConsumer) {
  streams_consumer_t consumer = NewConsumer(nullptr);
  RunnelTopicFeed feed("/s", "t", 2, true, false);
  feed.Normalize();

  Polled message(consumer, &feed);
  bool full = false;
  const std::string value = "value";
  // Offset 41, timestamp 1234 and timestamp type 2 are numbers unlike one another, so a getter
  // that returned the wrong field would be caught below. The key and the producer name are empty,
  // to see how emptiness is reported.
  ASSERT_EQ(message.set->AddMessage(message.record, Bytes(""), Bytes(value), Bytes(""), 41, 1234, 2,
                                    nullptr, 41, 1, &full),
            0);
  streams_consumer_record_t cr = message.Hand();
  Polled failed(consumer, &feed);
  // This record gets an error and no message, so its message count is 0 and every message index is
  // out of range.
  failed.record->set_error(EIO);
  streams_consumer_record_t errorOnly = failed.Hand();

  // The consumer goes first; its records stay readable, and the consumer's handle is refused.
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  testing::internal::CaptureStderr();
  // The object behind the handle still exists, because two records hold it, but the handle itself
  // is dead from the first destroy on. A second destroy is refused instead of starting the
  // deletion again.
  EXPECT_EQ(streams_consumer_destroy(consumer), EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid streams_consumer_t\n");

  streams_topic_partition_t tp = nullptr;
  ASSERT_EQ(streams_consumer_record_get_topic_partition(cr, &tp), 0);
  EXPECT_EQ(IdOf(tp), 2);
  EXPECT_EQ(NameOf(tp), "/s:t");
  uint32_t count = 9;
  ASSERT_EQ(streams_consumer_record_get_message_count(cr, &count), 0);
  EXPECT_EQ(count, 1u);
  int error = -1;
  ASSERT_EQ(streams_consumer_record_get_error(cr, &error), 0);
  EXPECT_EQ(error, 0);
  // Junk in both outputs, so that the empty key must be written out as a null pointer with size 0.
  // A caller can't tell an empty key from a missing one by this result.
  void* bytes = reinterpret_cast<void*>(1);
  uint32_t size = 9;
  ASSERT_EQ(streams_msg_get_key(cr, 0, &bytes, &size), 0);
  EXPECT_EQ(bytes, nullptr);  // an empty key
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(streams_msg_get_value(cr, 0, &bytes, &size), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(bytes), size), value);
  int64_t offset = -1;
  ASSERT_EQ(streams_msg_get_offset(cr, 0, &offset), 0);
  EXPECT_EQ(offset, 41);
  int64_t timestamp = -1;
  int type = 7;
  // The type pointer may be null when the caller wants the timestamp alone. A null timestamp
  // pointer is refused, as the table of refusals shows.
  ASSERT_EQ(streams_msg_get_timestamp(cr, 0, &timestamp, nullptr), 0);
  EXPECT_EQ(timestamp, 1234);
  ASSERT_EQ(streams_msg_get_timestamp(cr, 0, &timestamp, &type), 0);
  EXPECT_EQ(type, 2);
  char* producer = reinterpret_cast<char*>(1);
  ASSERT_EQ(streams_msg_get_producer(cr, 0, &producer), 0);
  EXPECT_EQ(producer, nullptr);  // a poll asks for no producer names

  // Index 1 of a one-message record, and any index of a record that only carries an error.
  ASSERT_EQ(streams_consumer_record_get_message_count(errorOnly, &count), 0);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(streams_consumer_record_get_error(errorOnly, &error), 0);
  EXPECT_EQ(error, EIO);
  testing::internal::CaptureStderr();
  // Index 1 is one past the single message, and the record with the error has not even an index 0.
  // Both handles are valid, so it is the index check that answers, once for each call.
  EXPECT_EQ(streams_msg_get_value(cr, 1, &bytes, &size), EINVAL);
  EXPECT_EQ(streams_msg_get_offset(errorOnly, 0, &offset), EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Invalid message index\nInvalid message index\n");
  EXPECT_EQ(offset, 41);  // nothing written

  // The last record lets the consumer's deletion go ahead (the fixture waits for it). A record
  // destroyed is refused from then on, so its set is not given back twice.
  EXPECT_EQ(streams_consumer_record_destroy(cr), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(streams_consumer_record_destroy(cr), EINVAL);
  EXPECT_EQ(streams_consumer_record_get_message_count(cr, &count), EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Invalid streams_consumer_record_t\nInvalid streams_consumer_record_t\n");
  EXPECT_EQ(streams_consumer_record_destroy(errorOnly), 0);
}

// Two entries: a group of two consumers, one of them without partitions, and an entry with an
// error.
std::vector<AssignInfo*>* TwoEntries() {
  // List and entries are on the heap because the destroy functions take them over: a test ends by
  // calling destroy_all on the list and must not delete anything itself.
  auto* list = new std::vector<AssignInfo*>();
  auto* group = new AssignInfo();
  group->CopyStream(StringRef("/s"));
  group->CopyTopic(StringRef("t"));
  group->CopyGroupId(StringRef("g"));
  // Makes room for two consumers before their names are set by index. The partitions are then
  // added without an index, in the order of the consumers: the first list, {0, 2}, is c0's and the
  // second, empty one is c1's.
  group->InitListeners(2);
  EXPECT_EQ(group->SetListener(0, StringRef("c0")), 0);
  EXPECT_EQ(group->SetListener(1, StringRef("c1")), 0);
  group->AddListenerAssignment({0, 2});
  group->AddListenerAssignment({});
  list->push_back(group);
  auto* failed = new AssignInfo();
  failed->CopyStream(StringRef("/s"));
  // An entry that stands for a failure: it names its stream and the error, and has neither topic
  // nor consumers. The accessors must cope with the parts that are missing.
  failed->SetErr(ENOENT);
  list->push_back(failed);
  return list;
}

TEST(CAssignInfo, EntriesTheirConsumersAndTheirPartitions) {
  std::vector<AssignInfo*>* list = TwoEntries();
  const char* text = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(streams_assign_info_get_stream(list, 0, &text, &size), 0);
  EXPECT_EQ(std::string(text, size), "/s");
  ASSERT_EQ(streams_assign_info_get_topic(list, 0, &text, &size), 0);
  EXPECT_EQ(std::string(text, size), "t");
  ASSERT_EQ(streams_assign_info_get_groupid(list, 0, &text, &size), 0);
  EXPECT_EQ(std::string(text, size), "g");
  // The entry with the error was given no topic. Asking for it still succeeds and yields a null
  // pointer with size 0, so a caller has to look at the size before using the text.
  ASSERT_EQ(streams_assign_info_get_topic(list, 1, &text, &size), 0);
  EXPECT_EQ(text, nullptr);  // empty
  EXPECT_EQ(size, 0u);
  int value = -1;
  ASSERT_EQ(streams_assign_info_get_error(list, 1, &value), 0);
  EXPECT_EQ(value, ENOENT);
  ASSERT_EQ(streams_assign_info_get_num_consumers(list, 0, &value), 0);
  EXPECT_EQ(value, 2);
  char** consumers = nullptr;
  ASSERT_EQ(streams_assign_info_list_consumers(list, 0, &consumers, &value), 0);
  ASSERT_EQ(value, 2);
  EXPECT_STREQ(consumers[0], "c0");
  EXPECT_STREQ(consumers[1], "c1");
  int* ids = nullptr;
  ASSERT_EQ(streams_assign_info_get_assignment(list, 0, 0, &ids, &value), 0);
  ASSERT_EQ(value, 2);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[1], 2);
  std::free(ids);
  // The consumer c1 exists but owns nothing, which is a success with a count of 0 and no array.
  // This differs from an index outside the consumers, which is refused below.
  ASSERT_EQ(streams_assign_info_get_assignment(list, 0, 1, &ids, &value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(ids, nullptr);

  // Indexes outside the list, outside the entry's consumers, and of an entry destroyed.
  testing::internal::CaptureStderr();
  // Four refusals with the same line: consumer 2 of an entry with consumers 0 and 1, consumer 0 of
  // an entry that has none, and entries 2 and -1 of a list of two.
  EXPECT_EQ(streams_assign_info_get_assignment(list, 0, 2, &ids, &value), EINVAL);
  EXPECT_EQ(streams_assign_info_get_assignment(list, 1, 0, &ids, &value), EINVAL);
  EXPECT_EQ(streams_assign_info_destroy(list, 2), EINVAL);
  EXPECT_EQ(streams_assign_info_destroy(list, -1), EINVAL);
  std::string fourTimes;
  for (int i = 0; i < 4; ++i) fourTimes += "index is Invalid\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), fourTimes);
  // Releases the entry but leaves its slot in the list, so the other entry keeps index 1. Index 0
  // is refused from now on, just like one outside the list.
  ASSERT_EQ(streams_assign_info_destroy(list, 0), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(streams_assign_info_get_stream(list, 0, &text, &size), EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "index is Invalid\n");
  // The rest goes once, the emptied slot skipped.
  EXPECT_EQ(streams_assign_info_destroy_all(list), 0);
}

// Without a cluster to read from there is no consumer: the caller is told, and the handle is NULL.
TEST(CConsumerWithoutACluster, IsRefusedWithItsLine) {
  // A plain TEST without the fixture, so no mini cluster is running. The handle starts as junk to
  // show that a failed create overwrites it with null and leaves the caller nothing to destroy.
  streams_consumer_t consumer = reinterpret_cast<void*>(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(streams_consumer_create(nullptr, &consumer), EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ListenerImpl::GetListener returned NULL\n");
  EXPECT_EQ(consumer, nullptr);
  ListenerImpl::WaitForLiveConsumersAtMost(0);
}

}  // namespace
}  // namespace vekt::fs
