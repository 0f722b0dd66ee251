// Topic rows: seeded entries with tags of every kind written, stored in the document format and
// read back equal; what the reader takes and refuses field by field; and partition maxima asked of
// the tablets of a stream on the mini cluster.
#include "stream/topics/topic_rows.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/arena.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/security.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/topics/topic_lookup.h"
#include "stream/topics/topic_writes.h"
#include "tests/format/support.h"

namespace vekt::fs {
namespace {

// Checks that a topic entry survives the trip to a stored row and back. Random entries are turned
// into records by TopicMetaEntryToJsonRec, passed through serialized form or the table service,
// read by JsonRecToTopicMeta or a lookup, and compared as serialized bytes with what Expected
// predicts. Hand-built documents then probe the reader with fields of wrong type or range. The
// last tests put messages into a split stream, or switch to a client with its own credentials, and
// look at the maxima and requests that result. The tests share a fixture that owns the cluster, an
// admin client, an open stream handle and the arena behind the records.
std::string RowKey(StringRef key) {
  // The bytes are copied first, because the view points into memory that ReleaseMem gives up.
  std::string copy(key.view());
  key.ReleaseMem();
  return copy;
}

class TopicRows : public testing::Test {
 protected:
  // Members are built before this body runs, so the cluster is up and the client has reported into
  // err. The split key lies inside partition 1, which spreads its messages over two tablets.
  TopicRows() {
    stream = cluster
                 .CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                     .splitKeys = {MessageKey(1, 5)},
                                     .stream = true,
                                     .paths = {{2, "topicMeta"}}})[0]
                 .table();
    // Failures throw because gtest's ASSERT macros return from the function, which a constructor
    // does not permit.
    if (err != 0) throw std::runtime_error("no streams client");
    if (client.GetStreamInodeAndDefaults("/s", true, &sinfo) != 0) {
      throw std::runtime_error("no stream");
    }
  }
  ~TopicRows() override {
    // The stream handle came from this client, so it is closed while the client is still open.
    client.CloseStream(sinfo, 0);
    client.CloseClient(nullptr);
  }

  // The fixed "t" and 3 match the topic name and topicuniq that the maxima tests use; change them
  // together.
  std::string MessageKey(int feed, int64_t seq) {
    return RowKey(keys.EncodeMsgKey("t", feed, 3, seq, false));
  }

  // The record as a get of the stored row would give it.
  JsonRecord* StoredAndRead(JsonRecord* written) {
    // Going through the serialized bytes makes the reader work on a parsed document, not on the
    // one the writer built in memory.
    Document* stored = Parse(&arena, Serialize(written->getDocument()));
    EXPECT_NE(stored, nullptr);
    auto* read = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, true, false, false);
    read->setDocument(stored);
    return read;
  }

  // Declared first so that it is built before the client and destroyed after it.
  MiniCluster cluster;
  RunnelKeyFormat keys;
  FidMsg stream;
  // Must stand before client, whose constructor reports through &err. Declared after it, the -1
  // initializer would overwrite that result.
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  RunnelStreamInfo* sinfo = nullptr;
  Arena arena;
};

// An entry the row can carry whole: the tag always names its upstream, and its change-data settings
// are complete when it has them.
RunnelTopicMetaEntry RandomEntry(std::mt19937_64& random) {
  // Fields are set or left out by coin toss, so presence is tested as well as value.
  const auto coin = [&] { return random() % 2 == 0; };
  const auto word = [&] { return "w" + std::to_string(random() % 1000); };
  RunnelTopicMetaEntry te;
  // The cast keeps the low 32 bits of the draw, so negative values turn up too.
  if (coin()) te.set_topicuniq(static_cast<int32_t>(random()));
  // The shift clears the top bit, which keeps the sequence between 0 and 2^63 - 1.
  if (coin()) te.set_updateseq(static_cast<int64_t>(random() >> 1));
  if (coin()) te.set_isdeleted(coin());
  if (coin()) te.set_timestamptype(static_cast<RunnelTimestampType>(1 + random() % 3));
  // Zero to four ids from 0 to 4095; the same id may come up twice.
  for (int i = static_cast<int>(random() % 5); i > 0; --i)
    te.add_feedids(static_cast<int>(random() % 4096));
  if (coin()) return te;
  RunnelTopicMetaEntryTag& tag = *te.mutable_tag();
  TableUpstreamDesc& up = *tag.mutable_upstreamdesc();
  if (coin()) up.set_clustername(word());
  if (coin()) up.set_tablepath("/" + word());
  if (coin()) up.set_tableuuid(word());
  if (coin()) up.set_ispaused(coin());
  if (coin()) up.set_idx(static_cast<uint32_t>(random() % 100));
  if (coin()) up.set_replicaidxinupstream(static_cast<uint32_t>(random() % 100));
  if (coin()) up.set_multiversion(coin());
  up.mutable_upstreamfid()->set_cid(9);  // never stored
  // A tag gets one to four families, at least one. Ids come from 0 to 49 and may repeat, so the
  // reader must keep duplicates and their order.
  for (int i = 1 + static_cast<int>(random() % 4); i > 0; --i) {
    ColumnFamily& family = *tag.add_srccolumnfamilymap();
    family.set_id(static_cast<int32_t>(random() % 50));
    family.set_name(word());
    if (coin()) family.set_jsonpath("a." + word());
  }
  if (coin()) {
    // Once present, the version and both types are set without a toss; the list of included fields
    // may still be empty.
    CDCInfo& cdc = *tag.mutable_cdcinfo();
    cdc.set_version(static_cast<int32_t>(random() % 3));
    cdc.set_prevdatatype(static_cast<CDCDataType>(1 + random() % 4));
    cdc.set_newdatatype(static_cast<CDCDataType>(1 + random() % 4));
    for (int i = static_cast<int>(random() % 3); i > 0; --i) {
      Qualifier& field = *cdc.add_includefields();
      field.set_family(static_cast<int32_t>(random() % 50));
      for (int j = static_cast<int>(random() % 3); j > 0; --j) field.add_qualifiers(word());
    }
  }
  return te;
}

// What reading back must give: the four scalars, which are always written; the upstream's fid
// dropped; and when any family has a JSON path, an empty one for each family that has none.
RunnelTopicMetaEntry Expected(RunnelTopicMetaEntry te, int64_t maxSeqInit) {
  // Setting a field to its own value looks idle but marks it present. An unset updateseq reads as
  // 0 and would be left out of the serialized bytes, while the row read back has an explicit 0.
  te.set_topicuniq(te.topicuniq());
  te.set_updateseq(te.updateseq());
  te.set_isdeleted(te.isdeleted());
  te.set_timestamptype(te.timestamptype());
  // One maximum per partition id: three ids give three copies of maxSeqInit.
  for (int i = 0; i < te.feedids_size(); ++i) te.add_perfeedmaxseqnum(maxSeqInit);
  if (!te.has_tag()) return te;
  // This has to come before the size test below. An upstream holding nothing but its fid then
  // counts as empty.
  te.mutable_tag()->mutable_upstreamdesc()->clear_upstreamfid();
  // An upstream without a field set is written as an empty map, which reads as none.
  if (te.tag().upstreamdesc().ByteSizeLong() == 0) te.mutable_tag()->clear_upstreamdesc();
  // Two passes are needed, since a path on the last family also changes the first. Paths {none,
  // "a.w1"} become {"", "a.w1"}, while {none, none} stays as it is.
  bool anyPath = false;
  for (const ColumnFamily& family : te.tag().srccolumnfamilymap()) anyPath |= family.has_jsonpath();
  for (ColumnFamily& family : *te.mutable_tag()->mutable_srccolumnfamilymap()) {
    if (anyPath && !family.has_jsonpath()) family.set_jsonpath("");
  }
  return te;
}

TEST_F(TopicRows, SeededEntriesReadBackAsWritten) {
  // The seed is part of every trace, so a failing round can be replayed with the same draws.
  const uint64_t seed = testing::UnitTest::GetInstance()->random_seed();
  std::mt19937_64 random(seed);
  const std::string key = "\x03Tt";
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const RunnelTopicMetaEntry te = RandomEntry(random);
    JsonRecord* written = TopicMetaEntryToJsonRec(key, te, &arena);
    EXPECT_EQ(written->rowKey(), StringRef(key));
    RunnelTopicMetaEntry read;
    // The final false asks for no maxima, so every partition keeps the initial -1 that Expected
    // fills in.
    ASSERT_TRUE(
        JsonRecToTopicMeta(client, sinfo, "t", StoredAndRead(written), &arena, &read, false));
    const RunnelTopicMetaEntry expected = Expected(te, -1);  // the stand-in has v6 streams
    // Comparing bytes also catches a field that has the right value but the wrong presence.
    EXPECT_EQ(read.SerializeAsString(), expected.SerializeAsString())
        << "read " << read.ShortDebugString() << "\nwanted " << expected.ShortDebugString();
  }
}

// The same through the table service: each entry written under its key, replacing the one before
// under the update sequence it had, and read back by a get of the topic document.
TEST_F(TopicRows, SeededEntriesStoredByTheServiceReadBackAsWritten) {
  const uint64_t seed = testing::UnitTest::GetInstance()->random_seed();
  std::mt19937_64 random(seed);
  int familyId = 0;
  RunnelStreamInfo* in = nullptr;
  // The fixture did not ask for the family id, so a second handle is opened to get it and closed
  // at once.
  ASSERT_EQ(client.GetStreamInodeAndDefaults("/s", true, &in, &familyId), 0);
  client.CloseStream(in, 0);
  const std::string key = "\x03Tt";
  RunnelTopicMetaEntry stored;
  bool exists = false;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    RunnelTopicMetaEntry te = RandomEntry(random);
    bool executed = false;
    // The first put passes null and needs the row to be absent; later ones are conditioned on the
    // entry last read.
    ASSERT_EQ(CheckAndPutTopicEntry(client, sinfo, key, familyId, exists ? &stored : nullptr, te,
                                    &executed),
              0);
    // A put whose condition fails can still return 0, so the flag has to be checked as well.
    ASSERT_TRUE(executed);
    exists = true;
    RunnelTopicMetaEntry read;
    ASSERT_EQ(LookupTopicMetaEntry(client, sinfo, true, key, "t", false, &read), 0);
    const RunnelTopicMetaEntry expected = Expected(te, -1);
    EXPECT_EQ(read.SerializeAsString(), expected.SerializeAsString())
        << "read " << read.ShortDebugString() << "\nwanted " << expected.ShortDebugString();
    stored = read;
  }
}

TEST_F(TopicRows, FieldsOfAnotherTypeAreNotTaken) {
  // Builds a row with a topicMeta map filled by the caller, then serializes and parses it, so the
  // reader sees the value types as stored.
  const auto topic = [&](std::function<void(Document&)> fill) {
    Document* root = Document::Alloc(&arena, true, false);
    Document* meta = Document::Alloc(&arena, false, false);
    fill(*meta);
    root->set("topicMeta", meta->AsDocValue());
    auto* record = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, true, false, false);
    record->setDocument(Parse(&arena, Serialize(root)));
    return record;
  };
  RunnelTopicMetaEntry te;
  // Three fields are unusable: a 32-bit topicUniq, a number for isDeleted and a timestamp type of
  // 4, past the 1 to 3 that RandomEntry draws. They are skipped one by one, and the good updateSeq
  // is still taken.
  ASSERT_TRUE(JsonRecToTopicMeta(client, sinfo, {}, topic([&](Document& d) {
                                   DocValue* uniq = DocValue::Alloc(&arena);
                                   uniq->SetInt32(5);  // not a long
                                   d.set(StringRef("topicUniq"), uniq);
                                   d.set("isDeleted", int64_t{1});
                                   d.set("ttype", int64_t{4});
                                   d.set("updateSeq", int64_t{9});
                                 }),
                                 &arena, &te, false));
  EXPECT_FALSE(te.has_topicuniq());
  EXPECT_FALSE(te.has_isdeleted());
  EXPECT_FALSE(te.has_timestamptype());
  // The getter of an unset field gives its default, so this holds although nothing was stored.
  EXPECT_EQ(te.timestamptype(), CreateTime);
  EXPECT_EQ(te.updateseq(), 9);

  ASSERT_TRUE(JsonRecToTopicMeta(client, sinfo, {}, topic([&](Document& d) {
                                   // 4294967297 is 2^32 + 1; cut to 32 bits it leaves the 1
                                   // expected below.
                                   d.set("topicUniq", int64_t{4294967297});
                                   DocValue* ids[] = {Long(&arena, 1)};
                                   // Partition ids are accepted as 32-bit integers, unlike
                                   // topicUniq above.
                                   ids[0]->SetInt32(7);
                                   d.setArray("feedIds", reinterpret_cast<JsonValue**>(ids), 1);
                                 }),
                                 &arena, &te, false));
  EXPECT_EQ(te.topicuniq(), 1);
  ASSERT_EQ(te.feedids_size(), 1);
  EXPECT_EQ(te.feedids(0), 7);

  // A partition id that is no integer makes the row unusable; the entry is left alone.
  te.set_updateseq(77);
  EXPECT_FALSE(JsonRecToTopicMeta(client, sinfo, {}, topic([&](Document& d) {
                                    // The bad id comes second, so the reader has already met a
                                    // good one when it gives up.
                                    DocValue* ids[] = {Long(&arena, 1), DocValue::Alloc(&arena)};
                                    ids[1]->SetBool(true);
                                    d.setArray("feedIds", reinterpret_cast<JsonValue**>(ids), 2);
                                  }),
                                  &arena, &te, false));
  EXPECT_EQ(te.updateseq(), 77);

  // No topic document at all.
  auto* empty = NewInArena<JsonRecord>(&arena, nullptr, 0, &arena, true, false, true);
  // The field exists but holds a number in place of a map, which is refused like a missing one.
  empty->set("topicMeta", int64_t{3});
  EXPECT_FALSE(JsonRecToTopicMeta(client, sinfo, {}, empty, &arena, &te, false));
  EXPECT_EQ(te.updateseq(), 77);
}

TEST_F(TopicRows, MaximaComeFromTheTabletsOrStayUnsettled) {
  // Sequences 0 to 8 lie on both sides of the split at 5, so the maximum of 8 has to come from the
  // later tablet.
  for (int64_t seq = 0; seq < 9; ++seq) {
    minicluster::RowRecord row;
    row.set_key(MessageKey(1, seq));
    row.set_puttime(100 + seq);
    row.add_families()->set_id(1);
    row.mutable_families(0)->set_cells("m");
    cluster.PutRow(stream, row);
  }
  RunnelTopicMetaEntry te;
  te.set_topicuniq(3);
  te.add_feedids(1);
  te.add_feedids(2);     // no messages yet
  te.add_feedids(5000);  // no key can hold it
  RunnelTopicMetaEntry read;
  std::vector<int> unsettled;
  ASSERT_TRUE(JsonRecToTopicMeta(client, sinfo, "t",
                                 StoredAndRead(TopicMetaEntryToJsonRec("k", te, &arena)), &arena,
                                 &read, true, &unsettled));
  ASSERT_EQ(read.perfeedmaxseqnum_size(), 3);
  EXPECT_EQ(read.perfeedmaxseqnum(0), 8);
  // A walk that found no messages leaves the initial maximum: the partition's end offset is 0.
  EXPECT_EQ(read.perfeedmaxseqnum(1), -1);
  EXPECT_EQ(read.perfeedmaxseqnum(2), -1);
  // The list holds positions, not partition ids: the 2 stands for id 5000, while partition 2 at
  // position 1 is settled.
  EXPECT_EQ(unsettled, std::vector<int>{2});
}

TEST_F(TopicRows, MaximaAreAskedForTheClientsUserAndTheThreadKeepsItsOwn) {
  CredentialsMsg creds;
  creds.set_uid(4321);
  creds.add_gids(4321);
  int otherErr = -1;
  // The stream handle still comes from the fixture's client, so uid 4321 in the request can only
  // come from this one.
  RunnelClient other(nullptr, &otherErr, RunnelMagic::kConsumer, nullptr, nullptr, &creds);
  ASSERT_EQ(otherErr, 0);
  RunnelTopicMetaEntry te;
  te.set_topicuniq(3);
  te.add_feedids(1);
  // Drops the calls made so far, so the count below covers this read alone.
  cluster.ClearCalls();
  RunnelTopicMetaEntry read;
  ASSERT_TRUE(JsonRecToTopicMeta(other, sinfo, "t",
                                 StoredAndRead(TopicMetaEntryToJsonRec("k", te, &arena)), &arena,
                                 &read, true));
  const auto sent =
      cluster.Requests<TopicFeedStatRequest>({ProgramId::RunnelServer, TopicFeedStatProc});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].creds().uid(), 4321u);
  // The user set for the request must not stay behind on the calling thread.
  EXPECT_EQ(ThreadUser::Get(), nullptr);
  other.CloseClient(nullptr);
}

}  // namespace
}  // namespace vekt::fs
