// Message rows as the mini cluster stores them: the producer's rows are put to a stream's table
// and read back with the server's own document reader, which checks the key, the checksum and the
// lengths on the way in and numbers the rows of each partition.
#include "stream/producer/message_rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "format/stream/keys.h"
#include "format/stream/message_row.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/documents.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/producer/producer_record.h"
#include "stream/producer/record_batch.h"
#include "table/admin/table_schema.h"
#include "table/data/put_rows.h"
#include "table/data/table_ref.h"
#include "table/tablet/table_state.h"
#include "trace/xor_crc32.h"

namespace vekt::fs {
namespace {

using minicluster::DocumentValue;

// Pushes producer batches through row encoding and a real put, then reads the stored documents
// back by offset to check what the server kept. Record and Batch pile up inputs in the fixture,
// Put encodes and sends the batches from a given index to the end, and the offsets it returns are
// what Stored takes to find a row. The request of the latest put stays in the fixture, so the
// tests can also check row headers that the stored document does not show.
constexpr int kFeed = 2;
constexpr int kUniq = 7;

class MessageRows : public testing::Test {
 protected:
  // Setup failures throw because gtest's ASSERT macros return from the function and so cannot be
  // used in a constructor. The client has already reported through err by the time this body runs.
  MessageRows() {
    RunnelTableAttr defaults;
    defaults.set_autocreatetopics(true);
    tablets = cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                         .stream = true,
                                         .streamDefaults = defaults.SerializeAsString()});
    if (err != 0 || client.OpenStream("/s", false, &sinfo) != 0) {
      throw std::runtime_error("no stream");
    }
    vek = sinfo->vekClient();
    state = &vek->TableStateOf(*sinfo->inode());
    if (vek->SchemaOf(*sinfo->inode()).GetFamilyId("default", &familyId) != 0) {
      throw std::runtime_error("no message family");
    }
    RunnelKeyFormat keys;
    // Encoded without an offset: Put sends this one key for its rows and learns their offsets from
    // the reply, while Stored builds keys that carry an offset. The destructor frees it.
    key = keys.EncodeMsgKey(StringRef("t1"), kFeed, kUniq);
  }
  ~MessageRows() override {
    key.ReleaseMem();
    client.CloseStream(sinfo, 0);
    client.CloseClient(nullptr);
  }

  // The record is given raw pointers into the strings, so each string sits in its own heap object.
  // Held by value, short strings would move with their bytes whenever the vector grew.
  ProducerRecordC* Record(std::string k, std::string v, int64_t ts, bool expiry = false) {
    texts.push_back(std::make_unique<std::string>(std::move(k)));
    const std::string& kk = *texts.back();
    texts.push_back(std::make_unique<std::string>(std::move(v)));
    const std::string& vv = *texts.back();
    records.push_back(
        std::make_unique<ProducerRecordC>(nullptr, kk.data(), static_cast<uint32_t>(kk.size()),
                                          vv.data(), static_cast<uint32_t>(vv.size()), ts, expiry));
    return records.back().get();
  }
  ProducerRecordBatch* Batch(std::vector<ProducerRecordC*> rs) {
    batches.push_back(std::make_unique<ProducerRecordBatch>(static_cast<int64_t>(batches.size())));
    ProducerRecordBatch* b = batches.back().get();
    for (ProducerRecordC* r : rs) EXPECT_TRUE(b->AddRecordToBatch(r->cbCtx()));
    // Put passes only the first batch and a count, so the batches must form a chain. Batches put
    // earlier stay linked in front, which does no harm because encoding starts at the batch asked
    // for.
    if (batches.size() > 1) batches[batches.size() - 2]->next_ = b;
    return b;
  }

  // Encodes the batches since `first` and puts them; the offsets the server gave their rows.
  std::vector<int64_t> Put(size_t first, MessageRowsLayout layout, int64_t now = 0) {
    layout.rowKey = key;
    layout.familyId = familyId;
    if (layout.clientId.size() == 0) layout.clientId = StringRef("prod-a");
    Arena arena;
    PutRequest request;
    std::vector<iovec> iovs;
    // Takes in everything up to the newest batch, so with three batches and first = 2 only the
    // last one is sent.
    const int n = static_cast<int>(batches.size() - first);
    EXPECT_EQ(
        EncodeMessageRows(&arena, *state, layout, batches[first].get(), n, now, &request, &iovs),
        0);
    // Copied before the credentials and schema version are filled in, so the saved request has the
    // encoded rows but not those fields.
    last = request;
    for (int i = 0; i < n; ++i) {
      // One checksum over exactly the bytes the row is sent as.
      EXPECT_EQ(request.compressedrows(i).crc(), XorCrc32::Of(iovs[i].iov_base, iovs[i].iov_len));
      EXPECT_EQ(request.compressedrows(i).payloadlength(), iovs[i].iov_len);
    }
    // One tablet lookup is enough because the rows share a single key.
    TabletEntry tablet;
    EXPECT_EQ(state->GetTabletEntry(key.view(), &tablet), 0);
    EXPECT_EQ(vek->AddCredentials(request.mutable_creds()), 0);
    request.set_schemaversion(state->schemaVersion());
    PutResponse reply;
    // The row bytes travel in iovs beside the message, entry i belonging to row i; the arena and
    // iovs stay alive until the call returns.
    EXPECT_EQ(DBPutRPC(*vek, TableRef{.inode = *sinfo->inode(), .attributes = state}, tablet.fid(),
                       &request, &reply, iovs),
              0);
    for (int s : reply.row_status()) EXPECT_EQ(s, 0);
    return {reply.runnelseqnum().begin(), reply.runnelseqnum().end()};
  }

  // The stored row at `offset`, read by the server's reader.
  DocumentValue Stored(int64_t offset) {
    RunnelKeyFormat keys;
    StringRef at = keys.EncodeMsgKey(StringRef("t1"), kFeed, kUniq, offset, false);
    const std::optional<minicluster::RowRecord> row = cluster.Row(tablets[0].table(), at.view());
    at.ReleaseMem();
    // A missing row, or one that is not exactly the message family, gives a default value instead
    // of a failure, so a wrong offset shows up in the caller's checks.
    if (!row || row->families_size() != 1 || row->families(0).id() != familyId) return {};
    const std::optional<DocumentValue> doc =
        minicluster::ReadDocument(row->families(0).columns(0).cells(0).payload());
    return doc.value_or(DocumentValue());
  }

  // Members are destroyed in reverse order, so the cluster outlives the client that talks to it.
  MiniCluster cluster;
  std::vector<minicluster::TabletRecord> tablets;
  // Must stay above client, whose constructor gets its address. Declared below, its own
  // initialiser would put -1 over the result.
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  RunnelStreamInfo* sinfo = nullptr;
  VekClient* vek = nullptr;
  TableState* state = nullptr;
  int32_t familyId = 0;
  StringRef key;
  // Declared before records and batches so that it is destroyed after them, as they refer to this
  // text.
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<std::unique_ptr<ProducerRecordC>> records;
  std::vector<std::unique_ptr<ProducerRecordBatch>> batches;
  PutRequest last;
};

// Gives null for a path the document lacks, which is how the tests check that a field was left
// out.
const DocumentValue* At(const DocumentValue& doc, std::string_view path) {
  return minicluster::ValueAt(doc, path);
}

TEST_F(MessageRows, RowsAreNumberedPerPartitionAndReadBack) {
  constexpr int64_t T = 1'700'000'000'000;
  Batch({Record("k0", "v0", T), Record("", "v1", T - 127), Record("k2", "", T - 128)});
  Batch({Record("k3", "v3", T + 40000), Record("k4", "v4", T + 40000)});
  // A row's offset is that of its first message: three records take 0 to 2, so the second row
  // starts at 3, and its two records make the next put start at 5.
  EXPECT_EQ(Put(0, {.timestampType = kRunnelCreateTime}), (std::vector<int64_t>{0, 3}));
  Batch({Record("k5", "v5", T)});
  EXPECT_EQ(Put(2, {.timestampType = kRunnelCreateTime}), (std::vector<int64_t>{5}));

  // Every row under the partition's one key, timed by its batch's largest time.
  EXPECT_EQ(last.compressedrows(0).timestamp(), T);

  const DocumentValue first = Stored(0);
  ASSERT_EQ(first.type, DocumentValue::kMap);
  EXPECT_EQ(At(first, "c")->type, DocumentValue::kInt8);
  EXPECT_EQ(At(first, "c")->number, 3);
  EXPECT_EQ(At(first, "p")->bytes, "prod-a");
  EXPECT_EQ(At(first, "t")->number, kRunnelCreateTime);
  EXPECT_EQ(At(first, "i"), nullptr);
  EXPECT_EQ(At(first, "s"), nullptr);
  EXPECT_EQ(At(first, "expireIdProd"), nullptr);
  EXPECT_EQ(At(first, "m[0].k")->bytes, "k0");
  EXPECT_EQ(At(first, "m[0].v")->bytes, "v0");
  EXPECT_EQ(At(first, "m[1].k"), nullptr);  // an empty key is left out
  EXPECT_EQ(At(first, "m[2].v")->type, DocumentValue::kBinary);
  EXPECT_EQ(At(first, "m[2].v")->bytes, "");  // an empty value is not
  struct Delta {
    const char* path;
    uint8_t type;
    int64_t value;
  };
  // A delta is the batch's largest time minus the record's own: T - 127 gives 127, the most an
  // int8 holds, and T - 128 gives 128, which needs an int16.
  for (const Delta& d :
       {Delta{"m[0].d", DocumentValue::kInt8, 0}, Delta{"m[1].d", DocumentValue::kInt8, 127},
        Delta{"m[2].d", DocumentValue::kInt16, 128}}) {
    const DocumentValue* got = At(first, d.path);
    ASSERT_NE(got, nullptr) << d.path;
    EXPECT_EQ(got->type, d.type) << d.path;
    EXPECT_EQ(got->number, d.value) << d.path;
  }
  // Rows are found by their first offset, so the message at offset 4 is read as the second entry
  // of row 3.
  EXPECT_EQ(At(Stored(3), "m[1].v")->bytes, "v4");
  EXPECT_EQ(At(Stored(5), "m[0].k")->bytes, "k5");
  for (auto& b : batches) b->claim_.Reset();
}

TEST_F(MessageRows, IdempotentAndExpiryFields) {
  Batch({Record("", "", -1, true)});
  Batch({Record("k", "v", -1)});
  batches[1]->idempotentProdId_ = 5;  // another id, whose first sequence is 0 too
  EXPECT_EQ(Put(0, {.idempotent = true, .timestampType = kRunnelCreateTime}, 4242),
            (std::vector<int64_t>{0, 1}));
  const DocumentValue expiry = Stored(0);
  EXPECT_TRUE(At(expiry, "expireIdProd")->flag);
  EXPECT_NE(At(expiry, "m[0].v"), nullptr);
  // Written even when 0, as 64-bit numbers.
  EXPECT_EQ(At(expiry, "i")->type, DocumentValue::kInt64);
  EXPECT_EQ(At(expiry, "i")->number, 0);
  EXPECT_EQ(At(Stored(1), "i")->number, 5);
  EXPECT_EQ(At(Stored(1), "s")->type, DocumentValue::kInt64);
  EXPECT_EQ(At(Stored(1), "expireIdProd"), nullptr);
  // Untimed batches under create time share the flush's time and carry no deltas.
  EXPECT_EQ(last.compressedrows(0).timestamp(), 4242);
  EXPECT_EQ(last.compressedrows(1).timestamp(), 4242);
  // Encoding writes the flush's time back into the batch as well as into the row.
  EXPECT_EQ(batches[1]->maxTimestamp_, 4242);
  EXPECT_EQ(At(Stored(1), "m[0].d"), nullptr);
}

TEST_F(MessageRows, TimestampTypes) {
  for (const int8_t type : {kRunnelLogAppendTime, kRunnelNoTimestampType}) {
    // Taken before the batch is added, so each pass puts only its own batch although both share
    // the fixture.
    const size_t first = batches.size();
    Batch({Record("k", "v", 1000), Record("k", "v", 1100)});
    const std::vector<int64_t> at = Put(first, {.timestampType = type});
    ASSERT_EQ(at.size(), 1u);
    const DocumentValue row = Stored(at[0]);
    EXPECT_EQ(At(row, "t")->number, type);
    EXPECT_FALSE(last.compressedrows(0).has_timestamp());
    // The batch ends up marked log-append for both types, while the stored row keeps the type that
    // was asked for.
    EXPECT_EQ(batches[first]->timestampType_, kRunnelLogAppendTime);
    // Only log-append time drops the deltas.
    EXPECT_EQ(At(row, "m[0].d") != nullptr, type == kRunnelNoTimestampType);
  }
  for (auto& b : batches) b->claim_.Reset();
}

}  // namespace
}  // namespace vekt::fs
