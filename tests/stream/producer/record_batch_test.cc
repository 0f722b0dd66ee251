// Record batches: when they close (count, bytes, timestamps, timed against untimed records), the
// dummy batch, and how a flush's outcome reaches every record's callback with its offset.
#include "stream/producer/record_batch.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "proto/dbserver.pb.h"
#include "stream/producer/producer_record.h"

namespace vekt::fs {
namespace {

// Records of `valueSz` bytes with the given timestamps, each claimed from the pool as the send
// path does.
struct Records {
  explicit Records(uint32_t poolSz = 1 << 24) { pool.SetMaxPoolSz(poolSz); }
  ProducerRecordC* Make(int64_t ts, uint32_t valueSz = 1) {
    if (value.size() < valueSz) value.resize(valueSz);
    auto& r = all.emplace_back(
        std::make_unique<ProducerRecordC>(nullptr, nullptr, 0, value.data(), valueSz, ts, false));
    EXPECT_EQ(pool.GetClaimForRecord(r->size(), r->claim(), false), 0);
    return r.get();
  }
  BufferPool pool;
  std::vector<char> value;
  std::vector<std::unique_ptr<ProducerRecordC>> all;
};

bool Add(ProducerRecordBatch& b, ProducerRecordC* r) { return b.AddRecordToBatch(r->cbCtx()); }

TEST(RecordBatch, TimestampWindow) {
  constexpr int64_t T = 1'700'000'000'000;
  struct Case {
    std::vector<int64_t> held;
    int64_t offered;
    bool accepted;
  };
  const Case cases[] = {
      {{}, 5, true},
      {{T}, T + 30000, true},
      {{T}, T + 30001, false},
      {{T}, T - 30000, true},
      {{T, T + 30000}, T + 15000, true},
      {{T, T + 30000}, T + 30001, false},  // 30001 from the smallest
      {{T}, -1, false},                    // untimed after timed
      {{-1}, T, false},                    // timed after untimed
      {{-1}, -1, true},
  };
  for (const Case& c : cases) {
    Records rs;
    ProducerRecordBatch b(1);
    for (int64_t ts : c.held) ASSERT_TRUE(Add(b, rs.Make(ts)));
    EXPECT_EQ(Add(b, rs.Make(c.offered)), c.accepted) << c.offered - T;
    // A refusal closes the batch for good.
    EXPECT_EQ(b.NeedToFlush(), !c.accepted);
    if (!c.accepted) {
      EXPECT_FALSE(Add(b, rs.Make(c.held.front())));
    }
    EXPECT_EQ(b.numRecords_, static_cast<int>(c.held.size()) + (c.accepted ? 1 : 0));
  }
}

TEST(RecordBatch, TimestampBounds) {
  Records rs;
  ProducerRecordBatch zero(0);
  EXPECT_FALSE(zero.dummyBatch_);
  ASSERT_TRUE(Add(zero, rs.Make(0)));
  EXPECT_EQ(zero.maxTimestamp_, 2);
  EXPECT_EQ(zero.minTimestamp_, 0);
  EXPECT_TRUE(zero.IsTimestampSet());
  ProducerRecordBatch untimed(1);
  ASSERT_TRUE(Add(untimed, rs.Make(-1)));
  EXPECT_FALSE(untimed.IsTimestampSet());
}

TEST(RecordBatch, ClosesAtSixtyFourRecordsOrPastTheByteLimit) {
  Records rs;
  ProducerRecordBatch count(1);
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(Add(count, rs.Make(-1)));
  EXPECT_FALSE(count.NeedToFlush());
  ASSERT_TRUE(Add(count, rs.Make(-1)));
  EXPECT_TRUE(count.NeedToFlush());
  EXPECT_FALSE(Add(count, rs.Make(-1)));
  EXPECT_EQ(count.numRecords_, 64);
  EXPECT_EQ(count.claim_.GetClaimSz(), 64u);

  ProducerRecordBatch bytes(2);
  ASSERT_TRUE(Add(bytes, rs.Make(-1, 16000)));
  EXPECT_FALSE(bytes.NeedToFlush());
  ASSERT_TRUE(Add(bytes, rs.Make(-1, 500)));  // 16500: accepted, and closes it
  EXPECT_TRUE(bytes.NeedToFlush());
  ProducerRecordC* late = rs.Make(-1);
  EXPECT_FALSE(Add(bytes, late));
  EXPECT_EQ(bytes.claim_.GetClaimSz(), 16500u);
  EXPECT_EQ(late->claim()->GetClaimSz(), 1u);  // still the record's
  EXPECT_EQ(bytes.recordsEnd_->next_, nullptr);

  // The batches hold every byte the records were granted; giving them back empties the pool.
  rs.pool.ReleaseClaim(&count.claim_);
  rs.pool.ReleaseClaim(&bytes.claim_);
  rs.all.clear();
  EXPECT_EQ(rs.pool.BytesUsed(), 0u);
}

TEST(RecordBatch, DummyBatchTakesAnything) {
  Records rs;
  ProducerRecordBatch dummy(-1);
  EXPECT_TRUE(dummy.dummyBatch_);
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(Add(dummy, rs.Make(i * 3'600'000LL)));
  ASSERT_TRUE(Add(dummy, rs.Make(-1)));
  EXPECT_EQ(dummy.numRecords_, 66);
  rs.pool.ReleaseClaim(&dummy.claim_);
}

struct Seen {
  int err;
  ProducerRecordCommon* record;
  int partition;
  int64_t offset;
};

void Note(int32_t err, ProducerRecordCommon* record, int partition, int64_t offset, void* ctx) {
  static_cast<std::vector<Seen>*>(ctx)->push_back({err, record, partition, offset});
}

// A callback that destroys its record, as a C application may once the record is no longer in
// use; the records after it must still be reported.
void NoteAndDestroy(int32_t err, ProducerRecordCommon* record, int partition, int64_t offset,
                    void* ctx) {
  EXPECT_FALSE(static_cast<ProducerRecordC*>(record)->inUse());
  Note(err, nullptr, partition, offset, ctx);
  delete record;
}

TEST(RecordCallbacks, OffsetsRunOnWithinEachRow) {
  for (int err : {0, 116}) {
    Records rs;
    std::vector<Seen> seen;
    ProducerRecordBatch first(1), second(2);
    first.next_ = &second;
    std::vector<ProducerRecordC*> order;
    for (int i = 0; i < 5; ++i) {
      ProducerRecordC* r = rs.Make(-1);
      r->MarkAsInUse();
      r->cbCtx()->cb_ = Note;
      r->cbCtx()->ctx_ = &seen;
      order.push_back(r);
      ASSERT_TRUE(Add(i < 3 ? first : second, r));
    }
    // The third record goes away in its callback.
    rs.all[2].release();
    order[2]->cbCtx()->cb_ = NoteAndDestroy;
    PutResponse resp;
    resp.add_runnelseqnum(100);
    resp.add_runnelseqnum(200);
    order[0]->DoCallbacks(&resp, &first, 2, 7, err, nullptr);
    ASSERT_EQ(seen.size(), 5u);
    const int64_t offsets[] = {100, 101, 102, 200, 201};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(seen[i].err, err);
      EXPECT_EQ(seen[i].partition, 7);
      EXPECT_EQ(seen[i].offset, err == 0 ? offsets[i] : -1) << i;
      if (i != 2) {
        EXPECT_EQ(seen[i].record, order[i]);
        EXPECT_FALSE(order[i]->inUse());
        EXPECT_EQ(order[i]->claim()->GetClaimSz(), 0u);
      }
    }
    rs.pool.ReleaseClaim(&first.claim_);
    rs.pool.ReleaseClaim(&second.claim_);
    rs.all.clear();
    EXPECT_EQ(rs.pool.BytesUsed(), 0u);
  }
}

TEST(RecordCallbacks, RecordSizes) {
  char v = 'x';
  ProducerRecordC none(nullptr, nullptr, 0, nullptr, 0, -1, false);
  ProducerRecordC one(nullptr, nullptr, 0, &v, 1, -1, false);
  ProducerRecordC both(nullptr, &v, 1, &v, 1, 9, false);
  EXPECT_EQ(none.size(), 1u);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(none.timestamp(), -1);
  EXPECT_EQ(none.numHeaders(), 0);
  EXPECT_TRUE(none.isProducerRecord());
}

}  // namespace
}  // namespace vekt::fs
