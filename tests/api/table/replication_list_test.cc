// Listings of replicas and upstreams and the readers of their entries, against the mini cluster.
#include <gmock/gmock.h>
#include <uuid/uuid.h>
#include <vekt/table_replication.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/api_rig.h"

namespace vekt::fs {
namespace {

// Checks the listings of replicas and upstreams, the getters that read their entries, and the
// column list of a descriptor. A listing's callback walks the iterator into a Listed record and
// then fulfils its promise, so the test thread reads the record after the callback is done with
// it. The entries outlive the callback and belong to the test, which destroys them in TearDown or
// before it starts a new record. Expected values come from the cluster's own table record, from
// replies edited on the way, or, for columns, from a model changed in step with the descriptor.
MiniCluster::Proc Table(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

// What a listing's callback walked: its outcome, whether it had a list, and the entries.
struct Listed {
  int32_t err = 0;
  // Kept apart from the entries, since a failure may come with no list at all or with an empty
  // one.
  bool hadList = false;
  bool refresh = false;
  // Owned by whoever holds the record: each entry must be destroyed once, and before the record is
  // replaced.
  std::vector<vdb_repl_desc_t> entries;
  // Good for one listing. A second one needs a new record, as a promise gives out its future and
  // takes its value once.
  std::promise<void> done;
};

// Shared by both callbacks. The end of a list is a success with a null descriptor, not an error,
// so the loop tests both.
void Walk(int32_t err, hb_repl_desc_iter_t iter, Listed* listed) {
  listed->err = err;
  listed->hadList = iter != nullptr;
  if (iter != nullptr) {
    vdb_repl_desc_t desc = nullptr;
    while (vdb_repl_list_next_desc(iter, &desc) == 0 && desc != nullptr) {
      listed->entries.push_back(desc);
    }
    // The end stays the end.
    EXPECT_EQ(vdb_repl_list_next_desc(iter, &desc), 0);
    EXPECT_EQ(desc, nullptr);
  }
  // Must come last, because it lets the test thread read the fields written above.
  listed->done.set_value();
}

void WalkReplicas(int32_t err, hb_admin_t, const char*, hb_repl_desc_iter_t iter, bool refresh,
                  void* extra) {
  // Stored before the walk, since Walk ends by waking the test.
  static_cast<Listed*>(extra)->refresh = refresh;
  Walk(err, iter, static_cast<Listed*>(extra));
}

void WalkUpstreams(int32_t err, hb_admin_t, const char*, hb_repl_desc_iter_t iter, void* extra) {
  Walk(err, iter, static_cast<Listed*>(extra));
}

// Gives the text the client is expected to show: 36 lower-case characters for the first 16 raw
// bytes, or nothing when there are fewer, as with the three bytes "abc".
std::string UuidText(const std::string& raw) {
  if (raw.size() < 16) return "";
  uuid_t bytes;
  std::memcpy(bytes, raw.data(), 16);
  // Room for 36 characters and the closing null byte.
  char text[37];
  uuid_unparse_lower(bytes, text);
  return text;
}

// The column texts of a descriptor, each put together again from its family and qualifier.
std::vector<std::string> Columns(vdb_repl_desc_t desc, int32_t* err = nullptr) {
  hb_repl_column_t* columns = nullptr;
  size_t count = 0;
  const int32_t result = vdb_repl_get_columns(desc, &columns, &count);
  // Lets a caller tell a failed call from a descriptor without columns; both give an empty result.
  if (err != nullptr) *err = result;
  std::vector<std::string> texts;
  if (result != 0) return texts;
  for (size_t i = 0; i < count; ++i) {
    char* family = nullptr;
    size_t familyLength = 0;
    char* qualifier = nullptr;
    // Starts at 1 so that the check for 0 below proves the getter wrote the length.
    size_t qualifierLength = 1;
    EXPECT_EQ(vdb_repl_desc_get_family(columns[i], &family, &familyLength), 0);
    EXPECT_EQ(hb_repl_desc_get_qualifier(columns[i], &qualifier, &qualifierLength), 0);
    // Asked again, the same texts.
    char* again = nullptr;
    EXPECT_EQ(vdb_repl_desc_get_family(columns[i], &again, &familyLength), 0);
    // Compares the pointers, not the characters: a repeated read must hand out the same buffer and
    // not a new one.
    EXPECT_EQ(again, family);
    std::string text(family, familyLength);
    // A null qualifier stands for the whole family, shown as "cf"; a column is shown as "cf:a".
    if (qualifier != nullptr) {
      text += ":" + std::string(qualifier, qualifierLength);
    } else {
      EXPECT_EQ(qualifierLength, 0U);
    }
    texts.push_back(text);
  }
  return texts;
}

class ReplicationList : public TableApi {
 protected:
  void SetUp() override {
    TableApi::SetUp();
    cluster.CreateTable("/src");
    cluster.CreateTable("/dst");
  }
  void TearDown() override {
    for (vdb_repl_desc_t entry : listed.entries) EXPECT_EQ(vdb_repl_destory_config(entry), 0);
    TableApi::TearDown();
  }

  // Returns when the callback has run, so the caller may read the record straight away. The record
  // must be fresh, as its promise serves a single listing.
  void ListReplicas(const std::string& path, bool refresh = false) {
    ASSERT_EQ(vdb_admin_repl_list_replica(admin, path.c_str(), refresh, WalkReplicas, &listed), 0);
    listed.done.get_future().get();
  }
  void ListUpstreams(const std::string& path) {
    ASSERT_EQ(vdb_admin_repl_list_upstream(admin, path.c_str(), WalkUpstreams, &listed), 0);
    listed.done.get_future().get();
  }

  // Stores a replica of "/src" as another client would.
  void Seed(TableReplicaDesc desc) {
    const FidMsg source = cluster.Stat("/src").fid;
    TableReplicaAddRequest request;
    *request.mutable_tablefid() = source;
    desc.set_clustername(cluster.name());
    *desc.mutable_srctablefid() = source;
    *request.mutable_desc() = desc;
    // The state selects the procedure: a replica that is already replicating goes through the
    // plain add, one in another state through the add with copy.
    const DBProg proc = desc.rstate() == REPLICA_STATE_REPLICATING ? TableReplicaAddProc
                                                                   : TableReplicaAddWithCopyProc;
    (void)cluster.Execute<TableReplicaAddResponse>(Table(proc), request);
  }

  Listed listed;
};

// Lists six replicas with random settings and statuses and compares each getter with the stored
// record or the edited reply. The seed is fixed, so every run sees the same values.
TEST_F(ReplicationList, EveryGetterGivesWhatWasListed) {
  std::mt19937 random(36);
  const auto coin = [&] { return random() % 2 == 1; };
  const FileCompressionType wire[] = {FCT_OFF, FCT_LZF, FCT_LZ4, FCT_ZLIB, FCT_OLDLZF};
  // Runs parallel to the array above: index 2, for example, is FCT_LZ4 on the wire and lz4 to the
  // caller. The last entry is not a translation but the value the caller's variable holds before
  // the call.
  const hb_compression_type_t named[] = {off, lzf, lz4, zlib, zlib};
  constexpr int kReplicas = 6;
  std::vector<int> compressions;
  for (int i = 0; i < kReplicas; ++i) {
    TableReplicaDesc desc;
    desc.set_tablepath("/r" + std::to_string(i));
    std::string uuid(16, '\0');
    // Raw bytes, zeros included, so a getter that treated the uuid as a C string would fail.
    for (char& c : uuid) c = static_cast<char>(random());
    desc.set_tableuuid(uuid);
    desc.set_ispaused(coin());
    desc.set_throttle(coin());
    desc.set_synchronous(coin());
    desc.set_encryptonwire(coin());
    compressions.push_back(static_cast<int>(random() % 5));
    desc.set_compressonwire(wire[compressions.back()]);
    desc.set_rstate(coin() ? REPLICA_STATE_REPLICATING : REPLICA_STATE_COPY_IN_PROGRESS);
    Seed(desc);
  }
  // Read back because the status records refer to a replica by its idx, which this test does not
  // set itself. The order of this record is also the order expected of the listing.
  const minicluster::TableRecord record = cluster.Table(cluster.Stat("/src").fid);
  std::vector<TableReplicaDesc> seeded;
  for (const std::string& bytes : record.replicas()) seeded.emplace_back().ParseFromString(bytes);
  ASSERT_EQ(seeded.size(), size_t{kReplicas});

  // Status records: some replicas have several, where the last holds, some none, and some match
  // no replica at all.
  std::vector<TableReplicaStatus> statuses;
  // A replica without any status keeps a default message here, so its getters are compared with
  // the defaults.
  std::vector<TableReplicaStatus> expected(kReplicas);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kReplicas; ++i) {
      if (coin()) continue;
      TableReplicaStatus& status = statuses.emplace_back();
      status.set_replicaidx(seeded[i].idx());
      status.set_minpendingts(random());
      status.set_maxpendingts(random());
      status.set_bucketspending(random());
      // Widened before the shift: the generator gives 32 bits, and shifting by 20 makes values
      // that need up to 52, which a 32-bit counter would lose.
      status.set_bytespending(uint64_t{random()} << 20);
      // Zero in about half of the records, so that the up-to-date flag is seen both ways.
      status.set_putspending(coin() ? 0 : random());
      // Runs up to 299, past what the one-byte getter can hold. The low byte is expected: 299
      // becomes 43.
      status.set_copytablecompletionpct(random() % 300);
      if (coin()) status.add_eerrors()->set_ecode(ErrReplicaMiscError);
      // Overwrites the earlier round, so a replica with records in rounds 0 and 2 is checked
      // against round 2.
      expected[i] = status;
    }
    statuses.emplace_back().set_replicaidx(1000 + round);
  }
  // The statuses are put in place of those in the reply, while the replicas stay as they are
  // stored.
  cluster.On(Table(TableReplicaListProc))
      .EditReply<TableReplicaListResponse>([&](TableReplicaListResponse& reply) {
        reply.clear_replicastatus();
        for (const TableReplicaStatus& status : statuses) *reply.add_replicastatus() = status;
      });

  ListReplicas("/src");
  ASSERT_EQ(listed.err, 0);
  ASSERT_EQ(listed.entries.size(), size_t{kReplicas});
  for (int i = 0; i < kReplicas; ++i) {
    SCOPED_TRACE(i);
    const vdb_repl_desc_t entry = listed.entries[i];
    const TableReplicaDesc& want = seeded[i];
    char* text = nullptr;
    ASSERT_EQ(vdb_repl_get_table(entry, &text), 0);
    // The record holds a path within the cluster, and the getter gives the full path with the
    // cluster's name.
    EXPECT_EQ(std::string(text), "/vekt/" + cluster.name() + want.tablepath());
    bool flag = false;
    ASSERT_EQ(vdb_repl_get_pause(entry, &flag), 0);
    EXPECT_EQ(flag, want.ispaused());
    ASSERT_EQ(vdb_repl_get_throttle(entry, &flag), 0);
    EXPECT_EQ(flag, want.throttle());
    ASSERT_EQ(vdb_repl_desc_get_issynchronous(entry, &flag), 0);
    EXPECT_EQ(flag, want.synchronous());
    ASSERT_EQ(hb_repl_desc_get_isencrpted(entry, &flag), 0);
    EXPECT_EQ(flag, want.encryptonwire());
    // The old compression has no name here: the caller's value stays.
    hb_compression_type_t compression = zlib;
    ASSERT_EQ(vdb_repl_get_compress(entry, &compression), 0);
    EXPECT_EQ(compression, named[compressions[i]]);
    hb_replication_state_t state = COPY_IN_PROGRESS;
    ASSERT_EQ(vdb_repl_desc_get_replication_state(entry, &state), 0);
    EXPECT_EQ(state, want.rstate() == REPLICA_STATE_REPLICATING ? REPLICATING : COPY_IN_PROGRESS);
    ASSERT_EQ(vdb_repl_stats_get_uuid(entry, &text), 0);
    EXPECT_EQ(std::string(text), UuidText(want.tableuuid()));

    vdb_repl_stats_t stats = nullptr;
    ASSERT_EQ(hb_repl_get_stats(entry, &stats), 0);
    const TableReplicaStatus& status = expected[i];
    uint64_t value = 0;
    ASSERT_EQ(vdb_repl_stats_get_minpendingts(stats, &value), 0);
    EXPECT_EQ(value, status.minpendingts());
    ASSERT_EQ(vdb_repl_stats_get_maxpendingts(stats, &value), 0);
    EXPECT_EQ(value, status.maxpendingts());
    ASSERT_EQ(vdb_repl_stats_get_bucketspending(stats, &value), 0);
    EXPECT_EQ(value, status.bucketspending());
    ASSERT_EQ(vdb_repl_stats_get_bytespending(stats, &value), 0);
    EXPECT_EQ(value, status.bytespending());
    ASSERT_EQ(hb_repl_stats_get_putspending(stats, &value), 0);
    EXPECT_EQ(value, status.putspending());
    ASSERT_EQ(vdb_repl_stats_get_isuptodate(stats, &flag), 0);
    // The flag is derived from the pending puts alone; pending bytes or buckets do not count.
    EXPECT_EQ(flag, status.putspending() == 0);
    uint8_t percent = 0;
    ASSERT_EQ(hb_repl_stats_get_copy_table_percentage(stats, &percent), 0);
    EXPECT_EQ(percent, status.copytablecompletionpct() & 0xff);
    // Starts at a value that no case expects, so a getter that wrote nothing would show.
    int32_t code = -1;
    ASSERT_EQ(vdb_repl_stats_get_error_code(stats, &code), 0);
    // No error reads as 0; otherwise the code of the first error is given.
    EXPECT_EQ(code, status.eerrors_size() == 0 ? 0 : status.eerrors(0).ecode());
  }
}

// A reply that overruns every fixed size is read safely.
TEST_F(ReplicationList, HostileRepliesGiveDefinedResults) {
  TableReplicaDesc seeded;
  seeded.set_tablepath("/dst");
  // The reply needs a first replica for the rule below to change.
  Seed(seeded);
  const std::string longName(5000, 'c');
  cluster.On(Table(TableReplicaListProc))
      .EditReply<TableReplicaListResponse>([&](TableReplicaListResponse& reply) {
        // The full path then exceeds 5000 characters and must come out whole, neither cut nor
        // refused.
        reply.mutable_replicas(0)->set_clustername(longName);
        reply.mutable_replicas(0)->set_tableuuid("abc");
        // With no error entries, asking for the first one must give 0 and not read past an empty
        // list.
        for (TableReplicaStatus& status : *reply.mutable_replicastatus()) status.clear_eerrors();
      });
  ListReplicas("/src");
  ASSERT_EQ(listed.err, 0);
  ASSERT_EQ(listed.entries.size(), 1U);
  char* text = nullptr;
  ASSERT_EQ(vdb_repl_get_table(listed.entries[0], &text), 0);
  EXPECT_EQ(std::string(text), "/vekt/" + longName + "/dst");
  ASSERT_EQ(vdb_repl_stats_get_uuid(listed.entries[0], &text), 0);
  // Three bytes are no uuid, so the text is empty while the call still succeeds.
  EXPECT_STREQ(text, "");
  vdb_repl_stats_t stats = nullptr;
  ASSERT_EQ(vdb_repl_get_stats(listed.entries[0], &stats), 0);
  int32_t code = -1;
  ASSERT_EQ(vdb_repl_stats_get_error_code(stats, &code), 0);
  EXPECT_EQ(code, 0);
}

// Adds "/src" as an upstream of "/dst" and lists it from the "/dst" side, so path and uuid must be
// those of the source.
TEST_F(ReplicationList, UpstreamEntriesHaveOnlyTheirOwnFields) {
  std::promise<int32_t> added;
  const std::string src = "/src";
  const std::string dst = "/dst";
  ASSERT_EQ(vdb_admin_repl_add_upstream(
                admin, src.c_str(), dst.c_str(),
                [](int32_t err, hb_admin_t, const char*, const char*, void* extra) {
                  // The lambda captures nothing, as it has to convert to a plain function pointer;
                  // the promise travels in the context argument.
                  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
                },
                &added),
            0);
  ASSERT_EQ(added.get_future().get(), 0);
  ListUpstreams("/dst");
  ASSERT_EQ(listed.err, 0);
  ASSERT_EQ(listed.entries.size(), 1U);
  const vdb_repl_desc_t entry = listed.entries[0];
  char* text = nullptr;
  ASSERT_EQ(vdb_repl_get_table(entry, &text), 0);
  EXPECT_EQ(std::string(text), "/vekt/" + cluster.name() + "/src");
  ASSERT_EQ(vdb_repl_stats_get_uuid(entry, &text), 0);
  EXPECT_EQ(std::string(text), UuidText(cluster.Table(cluster.Stat("/src").fid).uuid()));
  // Starts true, so the false read below must have been written by the getter.
  bool flag = true;
  ASSERT_EQ(vdb_repl_get_pause(entry, &flag), 0);
  EXPECT_FALSE(flag);
  // Throttle, sync, encryption and statistics belong to replicas, and asking an upstream for them
  // is an error, not a default.
  EXPECT_EQ(vdb_repl_get_throttle(entry, &flag), EINVAL);
  EXPECT_EQ(vdb_repl_desc_get_issynchronous(entry, &flag), EINVAL);
  EXPECT_EQ(vdb_repl_desc_get_isencrpted(entry, &flag), EINVAL);
  vdb_repl_stats_t stats = nullptr;
  EXPECT_EQ(vdb_repl_get_stats(entry, &stats), EINVAL);
  hb_compression_type_t compression = lz4;
  // The odd one out: it succeeds but leaves the caller's value, which is why the variable starts
  // as lz4 and is expected to stay so.
  ASSERT_EQ(vdb_repl_get_compress(entry, &compression), 0);
  EXPECT_EQ(compression, lz4);
}

TEST_F(ReplicationList, FailuresReachTheCallbackWithOrWithoutAList) {
  // The listing could not run: no list, and a walk over none ends at once.
  ListReplicas("/missing");
  EXPECT_EQ(listed.err, VDB_REPL_SOURCE_INVALID);
  EXPECT_FALSE(listed.hadList);
  // Any pointer that is not null will do: the null found afterwards must have been written by the
  // failing call.
  vdb_repl_desc_t desc = &listed;
  EXPECT_EQ(vdb_repl_list_next_desc(nullptr, &desc), EINVAL);
  EXPECT_EQ(desc, nullptr);

  // The table service failed: a list, empty.
  listed = Listed{};
  cluster.On(Table(TableUpstreamListProc)).Reject();
  ListUpstreams("/dst");
  EXPECT_EQ(listed.err, VDB_REPL_NOT_SUPPORTED);
  EXPECT_TRUE(listed.hadList);
  EXPECT_TRUE(listed.entries.empty());

  // With no callback the error can be returned in one way only, as the result of the call.
  EXPECT_EQ(vdb_admin_repl_list_replica(admin, "/src", true, nullptr, nullptr), EINVAL);
  // Refusals come at once, with the arguments as given.
  listed = Listed{};
  EXPECT_EQ(hb_admin_repl_list_replica(admin, nullptr, true, WalkReplicas, &listed), 0);
  auto done = listed.done.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(listed.err, EINVAL);
  // The argument comes back as it was given, even though the listing was refused.
  EXPECT_TRUE(listed.refresh);
  EXPECT_FALSE(listed.hadList);
  listed = Listed{};
  EXPECT_EQ(vdb_admin_repl_list_upstream(nullptr, "/dst", WalkUpstreams, &listed), 0);
  // Read without waiting, since a refusal has called back before the call returns.
  EXPECT_EQ(listed.err, EINVAL);
}

// The same getters work on a descriptor the caller made and has not listed. They show the settings
// as stored, with no cluster involved.
TEST_F(ReplicationList, TheCallersDescriptorReadsItsSettings) {
  vdb_repl_desc_t rp = nullptr;
  ASSERT_EQ(vdb_create_repl(&rp), 0);
  char* text = nullptr;
  EXPECT_EQ(vdb_repl_get_table(rp, &text), EINVAL);  // No source yet.
  const std::string src = "src";
  ASSERT_EQ(vdb_repl_set_src(rp, src.c_str()), 0);
  ASSERT_EQ(vdb_repl_get_table(rp, &text), 0);
  // Unlike a listed entry, the path is not turned into its full form.
  EXPECT_EQ(std::string(text), "src");
  ASSERT_EQ(vdb_repl_set_cmprs(rp, static_cast<hb_compression_type_t>(7)), 0);
  hb_compression_type_t compression = off;
  ASSERT_EQ(vdb_repl_get_compress(rp, &compression), 0);
  EXPECT_EQ(compression, 7);  // Kept as it was stored.
  ASSERT_EQ(vdb_repl_set_throttle(rp, true), 0);
  bool flag = false;
  ASSERT_EQ(vdb_repl_get_throttle(rp, &flag), 0);
  EXPECT_TRUE(flag);
  hb_replication_state_t state = COPY_IN_PROGRESS;
  ASSERT_EQ(vdb_repl_desc_get_replication_state(rp, &state), 0);
  // A descriptor made by the caller counts as replicating, whatever the variable held before.
  EXPECT_EQ(state, REPLICATING);
  ASSERT_EQ(vdb_repl_stats_get_uuid(rp, &text), 0);
  EXPECT_STREQ(text, "");
  vdb_repl_stats_t stats = nullptr;
  // Statistics exist here as well, with their counters at zero, where an upstream entry refuses
  // them.
  ASSERT_EQ(vdb_repl_get_stats(rp, &stats), 0);
  uint64_t value = 1;
  ASSERT_EQ(vdb_repl_stats_get_putspending(stats, &value), 0);
  EXPECT_EQ(value, 0U);
  EXPECT_EQ(vdb_repl_stats_get_putspending(nullptr, &value), EINVAL);
  EXPECT_EQ(vdb_repl_get_pause(nullptr, &flag), EINVAL);
  EXPECT_EQ(vdb_repl_destory_config(rp), 0);
}

// The descriptor's columns against a model of family to qualifiers, under random changes.
TEST(ReplicationColumns, TheCallersColumnsFollowTheModel) {
  std::mt19937 random(3636);
  const std::vector<std::string> families = {"a", "b", "cf", ""};
  // "x:z" checks that a text is split at its first colon: "cf:x:z" is family "cf" with qualifier
  // "x:z". The empty strings give texts such as ":x" and "cf:".
  const std::vector<std::string> qualifiers = {"x", "y", "x:z", ""};
  vdb_repl_desc_t rp = nullptr;
  ASSERT_EQ(vdb_create_repl(&rp), 0);
  // An entry with an empty set means the whole family, while a family that is not replicated has
  // no entry.
  std::map<std::string, std::set<std::string>> model;
  for (int step = 0; step < 400; ++step) {
    const std::string& family = families[random() % families.size()];
    std::string text = family;
    const bool withQualifier = random() % 2 == 0;
    const std::string qualifier = qualifiers[random() % qualifiers.size()];
    if (withQualifier) text += ":" + qualifier;
    // Sometimes the length cuts the text short.
    const size_t length = random() % 4 == 0 ? random() % (text.size() + 1) : text.size();
    const std::string cut = text.substr(0, length);
    const size_t colon = cut.find(':');
    const std::string f = cut.substr(0, colon);
    // No colon and an empty qualifier are kept apart, because removing treats them differently:
    // "cf" removes the family, while "cf:" names a column that is never stored.
    const std::optional<std::string> q =
        colon == std::string::npos ? std::nullopt : std::optional(cut.substr(colon + 1));
    // One step in five clears, two remove and two add, so the list grows and shrinks during the
    // run.
    switch (random() % 5) {
      case 0:
        ASSERT_EQ(vdb_repl_clear_col(rp), 0);
        model.clear();
        break;
      case 1:
      case 2: {
        const int32_t err = vdb_repl_remove_col(rp, cut.data(), length);
        const auto it = model.find(f);
        // A family alone goes with all its columns; a column must be one of the family's.
        const bool present = it != model.end() && (!q || it->second.count(*q) == 1);
        if (!present) {
          EXPECT_EQ(err, VDB_REPL_NO_COLUMN) << cut;
          break;
        }
        EXPECT_EQ(err, 0) << cut;
        if (q) it->second.erase(*q);
        // The family goes with its last column. Left behind with an empty set, it would mean the
        // whole family, and a removal would have widened the list.
        if (!q || it->second.empty()) model.erase(it);
        break;
      }
      default:
        ASSERT_EQ(vdb_repl_add_col(rp, cut.data(), length), 0);
        if (cut.empty()) break;  // Every family: the columns stay.
        // No qualifier, or an empty one, widens the entry to the whole family.
        if (!q || q->empty()) {
          // Creates the entry if needed and drops the single columns, which the whole family now
          // covers.
          model[f].clear();
        } else {
          // Added to a whole-family entry, this narrows it: "cf" followed by "cf:x" leaves just
          // "cf:x".
          model[f].insert(*q);
        }
        break;
    }
    std::vector<std::string> expected;
    for (const auto& [name, set] : model) {
      if (set.empty()) expected.push_back(name);
      for (const std::string& one : set) expected.push_back(name + ":" + one);
    }
    // Checked after each step, failed removals included, so an error must leave the columns as
    // they were. The order counts too: families sorted, then qualifiers within each.
    ASSERT_EQ(Columns(rp), expected) << "step " << step << " text " << cut;
  }
  EXPECT_EQ(vdb_repl_destory_config(rp), 0);
}

TEST_F(ReplicationList, AReplicasColumnsAreNamedByItsSource) {
  vdb_repl_desc_t rp = nullptr;
  ASSERT_EQ(vdb_create_repl(&rp), 0);
  const std::string src = "/src";
  const std::string dst = "/dst";
  ASSERT_EQ(vdb_repl_set_src(rp, src.c_str()), 0);
  ASSERT_EQ(vdb_repl_set_dst(rp, dst.c_str()), 0);
  ASSERT_EQ(vdb_repl_add_col(rp, "default:b", 9), 0);
  ASSERT_EQ(vdb_repl_add_col(rp, "default:a", 9), 0);
  std::promise<int32_t> added;
  ASSERT_EQ(vdb_admin_repl_add_replica(
                admin, rp,
                [](int32_t err, hb_admin_t, hb_repl_desc_t, void* extra) {
                  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
                },
                &added),
            0);
  ASSERT_EQ(added.get_future().get(), 0);
  EXPECT_EQ(vdb_repl_destory_config(rp), 0);

  ListReplicas("/src");
  ASSERT_EQ(listed.entries.size(), 1U);
  // Added as b, then a, and listed in sorted order. The reply carries a family number, which the
  // client turns back into a name with the help of the source table.
  EXPECT_EQ(Columns(listed.entries[0]), (std::vector<std::string>{"default:a", "default:b"}));
  // A family the source has no name for hands out nothing.
  for (vdb_repl_desc_t entry : listed.entries) EXPECT_EQ(vdb_repl_destory_config(entry), 0);
  listed = Listed{};
  cluster.On(Table(TableReplicaListProc))
      .EditReply<TableReplicaListResponse>([](TableReplicaListResponse& reply) {
        // The source table has no family with this number, so there is no name to give.
        reply.mutable_replicas(0)->mutable_qualifiers(0)->set_family(77);
      });
  ListReplicas("/src");
  ASSERT_EQ(listed.entries.size(), 1U);
  int32_t err = 0;
  // The listing itself succeeds; the error appears when the columns are asked for, and then not
  // even a partial list is given.
  EXPECT_TRUE(Columns(listed.entries[0], &err).empty());
  EXPECT_EQ(err, VDB_REPL_NO_COLUMN);
  // An upstream has no columns.
  hb_repl_column_t* columns = nullptr;
  size_t count = 1;
  EXPECT_EQ(vdb_repl_desc_get_family(nullptr, nullptr, nullptr), EINVAL);
  EXPECT_EQ(vdb_repl_get_columns(nullptr, &columns, &count), EINVAL);
}

}  // namespace
}  // namespace vekt::fs
