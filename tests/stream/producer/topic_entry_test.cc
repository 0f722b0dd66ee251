// A producer's topic entries on a mini cluster stream: partitions chosen by index, key hash and
// sticky runs; metadata that appends
// partitions keeping their buffers, and any other change rebuilding them, the records in the old
// ones failing ENOENT; a deleted or closed topic refusing every selection.
#include "stream/producer/topic_entry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file/inode/inode.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/runnelcommon.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/producer/buffer_pool.h"
#include "stream/producer/partitioner.h"
#include "stream/producer/producer_record.h"
#include "stream/producer/send_buffer.h"
#include "tests/stream/producer/owner_rig.h"

namespace vekt::fs {
namespace {

class TopicEntries : public testing::Test {
 protected:
  TopicEntries() {
    RunnelTableAttr defaults;
    cluster.CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                               .stream = true,
                               .streamDefaults = defaults.SerializeAsString()});
    if (err != 0 || client.OpenStream("/s", true, &sinfo) != 0) {
      throw std::runtime_error("no stream");
    }
    pool.SetMaxPoolSz(1 << 20);
    entry = new ProducerTopicEntry(StringRef("/s:t1"), sinfo->inode()->primaryFid());
  }
  ~TopicEntries() override {
    std::vector<PartitionSendBuffer*> left = entry->Close();
    ProducerTopicEntry::Release(left, nullptr);
    entry->DecRef();
    client.CloseStream(sinfo, 0);
    client.CloseClient(nullptr);
  }

  void Apply(TopicMetadata meta) {
    std::vector<PartitionSendBuffer*> gone = entry->ApplyMetadata(meta, &owner, true);
    ProducerTopicEntry::Release(gone, nullptr);
  }

  PartitionSendBuffer* At(int index) {
    PartitionSendBuffer* sbuf = nullptr;
    EXPECT_EQ(entry->GetSendBufferAtIndexWithRef(index, true, nullptr, &sbuf), 0);
    sbuf->DecRefCount(nullptr);  // the entry still holds one
    return sbuf;
  }

  static void Done(int32_t err, ProducerRecordCommon*, int, int64_t, void* ctx) {
    static_cast<std::vector<int>*>(ctx)->push_back(err);
  }

  MiniCluster cluster;
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  RunnelStreamInfo* sinfo = nullptr;
  OwnerRig owner{&client};
  BufferPool pool;
  ProducerTopicEntry* entry = nullptr;
};

TEST_F(TopicEntries, Selections) {
  Apply({.topicUniq = 4, .updateSeq = 1, .feedIds = {0, 1, 2, 3}});
  EXPECT_EQ(entry->streamName(), StringRef("/s"));
  EXPECT_EQ(entry->topicName(), StringRef("t1"));
  PartitionSendBuffer* sbuf = nullptr;
  for (int bad : {-2, -1, 4}) {
    EXPECT_EQ(entry->GetSendBufferAtIndexWithRef(bad, true, nullptr, &sbuf), EINVAL) << bad;
    EXPECT_EQ(sbuf, nullptr);
  }
  // "abc" lands in partition 3 of 4.
  ASSERT_EQ(
      entry->GetSendBufferForKeyWithRef(CalculateTopicFeedHashFromKey("abc", 3), nullptr, &sbuf),
      0);
  EXPECT_EQ(sbuf, At(3));
  sbuf->DecRefCount(nullptr);
  // Sticky runs: 64 records to one partition, then the next.
  std::vector<PartitionSendBuffer*> picked;
  for (int i = 0; i < 64 * 5; ++i) {
    ASSERT_EQ(entry->GetSendBufferForStickyRRWithRef(&sbuf), 0);
    picked.push_back(sbuf);
    sbuf->DecRefCount(nullptr);
  }
  int changes = 0;
  for (size_t i = 1; i < picked.size(); ++i) changes += picked[i] != picked[i - 1] ? 1 : 0;
  EXPECT_GE(changes, 4);
  EXPECT_LE(changes, 5);
}

TEST_F(TopicEntries, MetadataKeepsAppendedPartitionsAndRebuildsOtherwise) {
  Apply({.topicUniq = 4, .updateSeq = 1, .feedIds = {0, 1, 2}});
  PartitionSendBuffer* first = At(0);
  // A record waits in partition 0 across the updates.
  std::vector<int> errs;
  char v = 'v';
  ProducerRecordC record(nullptr, nullptr, 0, &v, 1, -1, false);
  ASSERT_EQ(pool.GetClaimForRecord(record.size(), record.claim(), false), 0);
  record.cbCtx()->cb_ = Done;
  record.cbCtx()->ctx_ = &errs;
  ASSERT_EQ(first->AddRecord(record.cbCtx(), true, nullptr), 0);

  Apply({.topicUniq = 4, .updateSeq = 2, .feedIds = {0, 1, 2, 3}});  // appended
  EXPECT_EQ(entry->numFeeds(), 4);
  EXPECT_EQ(At(0), first);
  EXPECT_FALSE(first->topicDeleted());
  Apply({.topicUniq = 4, .updateSeq = 2, .feedIds = {0, 2}});  // same sequence: ignored
  EXPECT_EQ(entry->numFeeds(), 4);
  // A row read before the one applied (a refresh racing a sender's fetch) is stale: it neither
  // shrinks the topic nor drops the record waiting in it.
  Apply({.topicUniq = 4, .updateSeq = 1, .feedIds = {0, 1, 2}});
  EXPECT_EQ(entry->numFeeds(), 4);
  EXPECT_FALSE(first->topicDeleted());
  EXPECT_TRUE(errs.empty());

  Apply({.topicUniq = 4, .updateSeq = 3, .feedIds = {0, 2}});  // not an append: rebuilt
  EXPECT_EQ(entry->numFeeds(), 2);
  EXPECT_EQ(entry->feedId(1), 2);
  // The old buffer was closed when its last reference went, its record failing ENOENT.
  EXPECT_EQ(errs, (std::vector<int>{ENOENT}));
  EXPECT_EQ(pool.BytesUsed(), 0u);

  Apply({.topicUniq = 5, .updateSeq = 1, .feedIds = {0, 2}});  // made again: rebuilt
  EXPECT_EQ(entry->topicUniq(), 5);
  Apply({.topicUniq = 5, .isDeleted = true, .updateSeq = 2, .feedIds = {}});
  EXPECT_EQ(entry->numFeeds(), 0);
  PartitionSendBuffer* sbuf = nullptr;
  // No partitions left: every selection is refused, none divides by zero.
  EXPECT_EQ(entry->GetSendBufferForStickyRRWithRef(&sbuf), EINVAL);
  EXPECT_EQ(entry->GetSendBufferForKeyWithRef(7, nullptr, &sbuf), EINVAL);
  EXPECT_EQ(sbuf, nullptr);
}

TEST_F(TopicEntries, AClosedEntryHasNoPartitions) {
  Apply({.topicUniq = 1, .updateSeq = 1, .feedIds = {0, 1}});
  PartitionSendBuffer* held = nullptr;
  ASSERT_EQ(entry->GetSendBufferAtIndexWithRef(1, true, nullptr, &held), 0);
  std::vector<PartitionSendBuffer*> gone = entry->Close();
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_TRUE(entry->closed());
  EXPECT_EQ(entry->numFeeds(), 0);
  PartitionSendBuffer* sbuf = nullptr;
  EXPECT_EQ(entry->GetSendBufferAtIndexWithRef(1, false, nullptr, &sbuf), EINVAL);
  // Metadata after the close makes no buffers.
  Apply({.topicUniq = 1, .updateSeq = 2, .feedIds = {0, 1, 2}});
  EXPECT_EQ(entry->numFeeds(), 0);
  // A sender's buffer outlives the entry's reference, marked deleted.
  ProducerTopicEntry::Release(gone, nullptr);
  EXPECT_TRUE(held->topicDeleted());
  held->DecRefCount(nullptr);
}

}  // namespace
}  // namespace vekt::fs
