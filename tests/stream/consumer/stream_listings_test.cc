// The listings of a stream on the mini cluster: its topics, checked against the topics created
// through the administration client, and the groups' assignment rows, checked against documents
// written as the meta servers store them, hostile ones included.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/streamdesc.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/admin/runnel_admin.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/assign_info.h"
#include "table/document/document_ops.h"
#include "table/ops/op_table.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

// Full topic name to partition count.
using Topics = std::map<std::string, int32_t>;

// One assignment record: its topic, group, error, and each listener's partitions.
struct Record {
  std::string topic;
  std::string group;
  int32_t err = 0;
  // Keyed by listener id, so a comparison does not depend on the order in which listeners are
  // reported.
  std::map<std::string, std::vector<int32_t>> listeners;
  bool operator==(const Record&) const = default;
};

// Found by gtest when a comparison fails, so the message shows the records as text and not as raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Record& r) {
  out << r.topic << "/" << r.group << " err " << r.err << " {";
  for (const auto& [id, parts] : r.listeners) {
    out << id << ":[";
    for (int32_t p : parts) out << p << " ";
    out << "] ";
  }
  return out << "}";
}

class Listings : public testing::Test {
 protected:
  Listings() {
    // The members are built before this body runs, so err already holds what the administration
    // client reported. Failures are thrown because ASSERT cannot be used in a constructor, and a
    // throw keeps the test body from running on half a setup.
    if (err != 0) throw std::runtime_error("no administration client");
    RunnelStreamDescriptor desc;
    desc.mutable_runnelattr()->set_defaultnumfeedspertopic(1);
    for (const char* stream : {"/s", "/e"}) {
      if (admin.CreateStream(stream, &desc, nullptr) != 0) throw std::runtime_error("no stream");
    }
    for (const auto& [topic, feeds] :
         Topics{{"/s:t1", 1}, {"/s:t2", 3}, {"/s:tx", 2}, {"/s:u", 1}}) {
      if (admin.CreateTopic(topic, feeds, CreateTime) != 0) throw std::runtime_error("no topic");
    }
  }
  ~Listings() override {
    // Consumers go before the administration client is closed; left to member destruction they
    // would go after it.
    consumers.clear();
    admin.CloseClient(nullptr);
  }

  // The reference stays good until the fixture ends, because the vector owns each consumer through
  // a pointer. Without a default stream the setting is not touched at all.
  ListenerImpl& Consumer(const char* defaultStream) {
    RunnelConfig config;
    if (defaultStream != nullptr) config.SetConsumerStream(defaultStream);
    int made = -1;
    consumers.push_back(std::make_unique<ListenerImpl>(&config, &made));
    if (made != 0) throw std::runtime_error("no consumer");
    return *consumers.back();
  }

  // A row of /s holding one family's document, as the meta servers and commits write them.
  void WriteRow(const StringRef& key, const char* family,
                const std::vector<std::pair<std::string, std::string>>& strings,
                std::optional<int64_t> nF = std::nullopt) {
    RunnelStreamInfo* sinfo = nullptr;
    ASSERT_EQ(admin.OpenStream("/s", false, &sinfo), 0);
    Arena arena;
    auto* root = NewInArena<JsonRecord>(&arena, key.data(), key.size(), &arena, true, false, true);
    auto* doc = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, false, false, true);
    // Written only when given, so a test can store a document that lacks its partition count.
    if (nF.has_value()) doc->set("nF", *nF);
    for (const auto& [field, value] : strings) {
      doc->set(field.c_str(), StringRef(value));  // setters keep the caller's bytes
    }
    root->set(family, doc);
    // The put takes an array of record pointers; this local serves as an array of one.
    JsonRecord* rec = root;
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    int* errs = nullptr;
    bool* done = nullptr;
    EXPECT_EQ(jsonCheckAndPut(table, &arena, nullptr, &rec, 1, &errs, &done, false), 0);
    admin.CloseStream(sinfo, 0);
  }

  void WriteAssignment(const char* topic, const char* group, std::optional<int64_t> nF,
                       const std::vector<std::pair<std::string, std::string>>& owners) {
    RunnelKeyFormat keys;
    StringRef key = keys.EncodeTopicAssignKey(StringRef(topic), 7, StringRef(group));
    WriteRow(key, "partitionAssigns", owners, nF);
    // The key's memory is freed by hand, and only after WriteRow has used its bytes.
    key.ReleaseMem();
  }

  // The topic listing as the caller sees it; the arrays are checked against each other.
  int ListTopics(ListenerImpl& c, const char* input, Topics* out, bool withSizes = true) {
    // The outputs start as junk so that the checks prove the call set them, to null and 0 when it
    // fails. A listing that succeeds with no topics must still return arrays that are not null.
    char** names = reinterpret_cast<char**>(1);
    int32_t* sizes = reinterpret_cast<int32_t*>(1);
    int32_t* partitions = reinterpret_cast<int32_t*>(1);
    uint32_t n = 7;
    const int result = c.GetTopicsFromStream(nullptr, input, &names, withSizes ? &sizes : nullptr,
                                             &partitions, &n);
    if (result != 0) {
      EXPECT_EQ(names, nullptr);
      EXPECT_EQ(partitions, nullptr);
      if (withSizes) {
        EXPECT_EQ(sizes, nullptr);
      }
      EXPECT_EQ(n, 0u);
      return result;
    }
    EXPECT_NE(names, nullptr);
    EXPECT_NE(partitions, nullptr);
    if (withSizes) {
      EXPECT_NE(sizes, nullptr);
    }
    for (uint32_t i = 0; i < n; ++i) {
      (*out)[names[i]] = partitions[i];
      if (withSizes) {
        // The size does not count the closing NUL.
        EXPECT_EQ(static_cast<size_t>(sizes[i]), std::string(names[i]).size());
      }
      // The names and the arrays belong to the caller, who frees each name first and then the
      // arrays.
      delete[] names[i];
    }
    delete[] names;
    delete[] partitions;
    if (withSizes) delete[] sizes;
    return 0;
  }

  // The group listing as records; `*numGroups` and the list are freed by the caller's rules.
  int ListGroups(ListenerImpl& c, const char* input, const char* group, int32_t timeoutMs,
                 uint32_t* numGroups, std::vector<Record>* out) {
    uint32_t size = 99;
    void* vector = nullptr;
    *numGroups = 99;
    const int result = c.GetConsumerGroupListFromStream(nullptr, input, group, timeoutMs, numGroups,
                                                        &size, &vector);
    // Without a list there is nothing to free, and `out` keeps what it held. A call that fails but
    // does return a list still has its records read and freed below.
    if (vector == nullptr) return result;
    auto* list = static_cast<std::vector<AssignInfo*>*>(vector);
    EXPECT_EQ(size, list->size());
    for (AssignInfo* info : *list) {
      Record r;
      const char* text = nullptr;
      uint32_t len = 0;
      info->GetTopic(&text, &len);
      r.topic.assign(text, len);
      info->GetGroupId(&text, &len);
      r.group.assign(text, len);
      info->GetStream(&text, &len);
      EXPECT_EQ(std::string(text, len), "/s");
      info->GetErr(&r.err);
      int32_t listeners = 0;
      info->GetNumListeners(&listeners);
      for (int32_t k = 0; k < listeners; ++k) {
        const char* id = nullptr;
        EXPECT_EQ(info->GetListener(k, &id), 0);
        // The index k names the same listener in both calls. The id becomes a map key up to its
        // NUL, so two ids equal up to there would share one entry.
        EXPECT_EQ(info->GetAssignment(k, &r.listeners[id]), 0);
      }
      out->push_back(std::move(r));
      // Texts were copied into the record above, so the info can be freed here.
      delete info;
    }
    delete list;
    return result;
  }

  // Members are built in this order and destroyed in reverse. The cluster comes first so that it
  // outlives its clients, and err precedes admin, which writes to it while being built.
  MiniCluster cluster;
  int err = -1;
  RunnelAdmin admin{nullptr, &err, nullptr, nullptr};
  std::vector<std::unique_ptr<ListenerImpl>> consumers;
};

TEST_F(Listings, TopicsOfAStreamOrOfAnExpression) {
  const Topics all{{"/s:t1", 1}, {"/s:t2", 3}, {"/s:tx", 2}, {"/s:u", 1}};
  const struct {
    const char* input;
    const char* defaultStream;
    int err;
    Topics topics;
  } kCases[] = {
      {"/s", nullptr, 0, all},
      {"/s:t.*", nullptr, 0, {{"/s:t1", 1}, {"/s:t2", 3}, {"/s:tx", 2}}},
      {"/s:t.", nullptr, 0, {{"/s:t1", 1}, {"/s:t2", 3}, {"/s:tx", 2}}},  // '.' is any byte
      {"/s:t", nullptr, 0, {}},                                           // anchored
      {"/s:u|t2", nullptr, 0, {{"/s:t2", 3}, {"/s:u", 1}}},
      {nullptr, "/s", 0, all},
      {"t2", "/s", 0, {{"/s:t2", 3}}},
      {"/e", nullptr, 0, {}},
      {nullptr, nullptr, EINVAL, {}},
      {"t2", nullptr, EINVAL, {}},
      {"", nullptr, EINVAL, {}},
      {"/nowhere", "/s", EINVAL, {}},
      {"/s:", nullptr, EINVAL, {}},   // a stream of that name
      {"/s:.", nullptr, EINVAL, {}},  // likewise
  };
  // An expression must match the whole topic name, so "t" finds nothing while "u|t2" finds two. A
  // bare "t2" is an expression on the default stream and is refused without one, but a full path
  // such as "/nowhere" does not fall back to the default.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.input != nullptr ? c.input : "(null)") << " default "
                                    << (c.defaultStream != nullptr ? c.defaultStream : "-"));
    Topics topics;
    EXPECT_EQ(ListTopics(Consumer(c.defaultStream), c.input, &topics), c.err);
    EXPECT_EQ(topics, c.topics);
  }
  Topics without;
  // Passes null for the sizes, which a caller may leave out.
  EXPECT_EQ(ListTopics(Consumer(nullptr), "/s:t2", &without, false), 0);
  EXPECT_EQ(without, (Topics{{"/s:t2", 3}}));
}

TEST_F(Listings, ATopicRowThatIsNoTopicEndsTheListing) {
  RunnelKeyFormat keys;
  // The bare prefix of the range is no topic's key: left out.
  StringRef prefix = keys.EncodeTopicMetaKey(StringRef(""), false);
  WriteRow(prefix, "cursors", {{"c", "x"}});
  prefix.ReleaseMem();
  Topics topics;
  EXPECT_EQ(ListTopics(Consumer(nullptr), "/s", &topics), 0);
  // Still the fixture's four topics, and the odd row caused no error.
  EXPECT_EQ(topics.size(), 4u);
  // A topic's key whose row holds no topic document: nothing is returned.
  StringRef key = keys.EncodeTopicMetaKey(StringRef("v"), false);
  WriteRow(key, "cursors", {{"c", "x"}});
  key.ReleaseMem();
  EXPECT_EQ(ListTopics(Consumer(nullptr), "/s", &topics), EIO);
  // The same bad row is still there, but "v" does not match "t.*", so it does not end this
  // listing.
  EXPECT_EQ(ListTopics(Consumer(nullptr), "/s:t.*", &topics), 0);
}

TEST_F(Listings, GroupAssignmentsAsTheirDocumentsSay) {
  // The consumer is what follows the last colon: "a:b:c1" and "x:c1" both give c1, which therefore
  // owns partitions 0 and 2, while c2 owns 1.
  WriteAssignment("t", "g1", 3, {{"p000", "a:b:c1"}, {"p001", "b:c2"}, {"p002", "x:c1"}});
  // An owner that names no client after a colon stands for itself.
  WriteAssignment("u", "g1", 1, {{"p000", ":c3"}});
  WriteAssignment("t", "g2", -1, {});
  // Claims a billion partitions and names one. It must end as an error like the negative count
  // above.
  WriteAssignment("u", "g2", 1000000000, {{"p000", "a:c1"}});
  WriteAssignment("tx", "g3", 2, {{"p000", "a:c1"}});  // p001 missing
  // Has an owner but no partition count, which is an error as well.
  WriteAssignment("u", "g4", std::nullopt, {{"p000", "a:c1"}});
  // Listed by NUL-terminated id, these two owners would be one consumer.
  WriteAssignment("v", "g4", 2,
                  {{"p000", std::string("a:c\0x", 5)}, {"p001", std::string("a:c\0y", 5)}});
  // A committed cursor is no assignment.
  RunnelKeyFormat keys;
  StringRef cursor = keys.EncodeListenerCommitOffsetKey(StringRef("t"), 7, 0, StringRef("g5"));
  WriteRow(cursor, "cursors", {{"md", "x"}});
  cursor.ReleaseMem();

  const Record t1{"t", "g1", 0, {{"c1", {0, 2}}, {"c2", {1}}}};
  const Record u1{"u", "g1", 0, {{":c3", {0}}}};
  const Record t2{"t", "g2", EIO, {}};
  const Record u2{"u", "g2", EIO, {}};
  const Record tx3{"tx", "g3", EIO, {}};
  const Record u4{"u", "g4", EIO, {}};
  const Record v4{"v", "g4", EIO, {}};
  const struct {
    const char* input;
    const char* defaultStream;
    const char* group;
    // -1 sets no limit. 0 is a limit already used up, so the listing succeeds with no records.
    int32_t timeoutMs;
    int err;
    // Counts distinct groups and not records: the first case has seven records but only g1 to g4.
    uint32_t groups;
    // Key order is by topic and then by group, so t comes before tx, and g1 before g2 within a
    // topic.
    std::vector<Record> records;  // in key order
  } kCases[] = {
      {"/s", nullptr, nullptr, -1, 0, 4, {t1, t2, tx3, u1, u2, u4, v4}},
      {nullptr, "/s", "g1", -1, 0, 1, {t1, u1}},
      {"/s", nullptr, "g9", -1, 0, 0, {}},
      {"/s", nullptr, nullptr, 0, 0, 0, {}},
      {"/e", nullptr, nullptr, -1, 0, 0, {}},
      {nullptr, nullptr, nullptr, -1, EINVAL, 0, {}},
      {"g", nullptr, nullptr, -1, EINVAL, 0, {}},
      {"/nowhere", nullptr, nullptr, -1, EINVAL, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << (c.input != nullptr ? c.input : "(null)") << " group "
                 << (c.group != nullptr ? c.group : "-") << " timeout " << c.timeoutMs);
    uint32_t groups = 0;
    std::vector<Record> records;
    EXPECT_EQ(
        ListGroups(Consumer(c.defaultStream), c.input, c.group, c.timeoutMs, &groups, &records),
        c.err);
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(records, c.records);
  }

  // A document that cannot be read is that record's error; the listing goes on.
  cluster.On({ProgramId::DBServer, GetProc}).Once().Fail(ETIMEDOUT);
  uint32_t groups = 0;
  std::vector<Record> records;
  EXPECT_EQ(ListGroups(Consumer(nullptr), "/s", "g1", -1, &groups, &records), 0);
  // Once() fails only the first get, which is the one for t/g1; u/g1 is then read as usual.
  EXPECT_EQ(records, (std::vector<Record>{{"t", "g1", EIO, {}}, u1}));
  cluster.ClearRules();

  // A scan that fails returns its error with what it made so far.
  cluster.On({ProgramId::DBServer, ScanProc}).Fail(EIO);
  // ListGroups appends, so the records of the earlier call have to go first.
  records.clear();
  EXPECT_NE(ListGroups(Consumer(nullptr), "/s", nullptr, -1, &groups, &records), 0);
  EXPECT_EQ(groups, 0u);
  EXPECT_TRUE(records.empty());
}

TEST_F(Listings, TheTimeLimitCountsOnlyRecordsRead) {
  WriteAssignment("t", "g1", 1, {{"p000", "a:c1"}});
  WriteAssignment("t", "g2", -1, {});
  WriteAssignment("u", "g1", 1, {{"p000", "a:c2"}});
  WriteAssignment("u", "g2", -1, {});
  // This clock moves only when told to, so the limit of one second does not depend on how fast the
  // test runs.
  ManualClock clock;
  const struct {
    const char* group;
    std::vector<std::string> topics;
  } kCases[] = {
      {"g1", {"t"}},       // the first record read ends the listing
      {"g2", {"t", "u"}},  // records in error do not move the clock
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.group);
    // The first document get takes two seconds of a limit of one.
    const MiniCluster::Gate gate = cluster.On({ProgramId::DBServer, GetProc}).Once().HoldReply();
    uint32_t groups = 0;
    std::vector<Record> records;
    int result = -1;
    // Made on this thread, because Consumer changes the fixture's vector.
    ListenerImpl& c1 = Consumer(nullptr);
    // Listing blocks on the held reply, so it needs a thread of its own while this one moves the
    // clock.
    std::thread lister([&] { result = ListGroups(c1, "/s", c.group, 1000, &groups, &records); });
    // The clock must not move before the get is under way, or the two seconds might pass before
    // the listing starts to count.
    gate.WaitFor();
    clock.Advance(std::chrono::seconds(2));
    gate.Open();
    // The thread writes result, groups and records by reference, so they may be read only after
    // the join.
    lister.join();
    cluster.ClearRules();
    // Running out of time is no error: for g1 the listing returns 0 with the one record it had
    // read, and u is left out.
    EXPECT_EQ(result, 0);
    std::vector<std::string> topics;
    for (const Record& r : records) topics.push_back(r.topic);
    EXPECT_EQ(topics, c.topics);
  }
}

}  // namespace
}  // namespace vekt::fs
