// Partition handles: identity by normalized stream, topic and partition id; their names; and the
// send buffer a handle caches for the producer.
#include "stream/topics/topic_feed.h"

#include <gtest/gtest.h>

#include <string>

#include "base/murmur_hash.h"
#include "minicluster/fixture/mini_cluster.h"
#include "stream/client/runnel_client.h"
#include "stream/topics/send_buffer_hold.h"

namespace vekt::fs {
namespace {

// Tests partition handles: the normalized form on which hash and equality rest, names cut from a
// full name or joined from parts, and the references held on a cached send buffer. CountedBuffer
// serves the last of these: when its final reference is released, Close counts the call and
// deletes the buffer, so the tests then read the counter and not the object. The fixture runs a
// cluster because qualified stream paths contain its name.
class CountedBuffer final : public RunnelSendBuffer {
 public:
  explicit CountedBuffer(int* closes) : closes_(closes) {}
  // The buffer deletes itself, so it must come from new, and no pointer to it may be used after
  // the last Release.
  void Close(JNIEnv_*) override {
    ++*closes_;
    delete this;
  }

 private:
  int* closes_;
};

// A default cluster, so that its prefix is known.
class TopicFeeds : public testing::Test {
 protected:
  TopicFeeds() {
    // gtest's ASSERT macros cannot be used in a constructor; throwing fails the test before its
    // body runs.
    if (err != 0) throw std::runtime_error("no streams client");
  }
  ~TopicFeeds() override { client.CloseClient(nullptr); }

  MiniCluster cluster;
  // Must stay declared before client, whose constructor reports through this address. Members are
  // initialized in declaration order, so in the other order the -1 would overwrite the result.
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
};

TEST_F(TopicFeeds, IdentityIsNormalizedStreamTopicAndPartitionId) {
  const std::string qualified = "/vekt/" + cluster.name() + "/s1";
  RunnelTopicFeed plain("/s1", "t", 2, true, false);
  RunnelTopicFeed prefixed(qualified, "t", 2, true, false);
  RunnelTopicFeed otherIndex("/s1", "t", 7, true, false);
  // The handle was built with 7; setting the id to 2 leaves the index as its only difference from
  // plain.
  otherIndex.SetTopicFeedID(2);
  RunnelTopicFeed otherId("/s1", "t", 3, true, false);
  RunnelTopicFeed otherTopic("/s1", "u", 2, true, false);
  for (RunnelTopicFeed* feed : {&plain, &prefixed, &otherIndex, &otherId, &otherTopic}) {
    feed->Normalize();
    EXPECT_TRUE(feed->isTopicPartition());
  }
  EXPECT_EQ(prefixed.streamName(), StringRef("/s1"));
  EXPECT_EQ(plain.hash(), prefixed.hash());
  EXPECT_TRUE(plain.equals(prefixed));
  EXPECT_TRUE(plain.equals(otherIndex));  // the index takes no part
  EXPECT_FALSE(plain.equals(otherId));
  EXPECT_FALSE(plain.equals(otherTopic));
  // The partition id seeds the topic's hash.
  EXPECT_EQ(plain.hash(), MurmurHash64A("/s1", 3, 0) + MurmurHash64A("t", 1, 2));
  RunnelTopicFeed anyPartition("/s1", "t", -1, false, true);
  anyPartition.Normalize();
  // Partition -1 widened to 64 bits has all bits set, hence the seed ~0ull.
  EXPECT_EQ(anyPartition.hash(), MurmurHash64A("/s1", 3, 0) + MurmurHash64A("t", 1, ~0ull));
  // Fixed once computed.
  const uint64_t before = otherId.hash();
  // Takes the same id as plain, yet the hash stays that of 3, so an id has to be set before the
  // hash is first taken.
  otherId.SetTopicFeedID(2);
  EXPECT_EQ(otherId.hash(), before);
}

TEST_F(TopicFeeds, NamesFromAFullNameOrFromParts) {
  const std::string full = "s:t";
  {
    // The lengths 1 and 1 cut the name around the colon: the topic starts at 1 + 1 = 2.
    RunnelTopicFeed viewed(full, 1, 1, 0, false, false);
    EXPECT_EQ(viewed.topicName(), StringRef("t"));
    EXPECT_EQ(viewed.topicName().data(), full.data() + 2);  // no copy
    EXPECT_EQ(viewed.topicFullName(), StringRef());         // before normalization
    viewed.Normalize();
    EXPECT_EQ(viewed.streamName(), StringRef("s"));
    EXPECT_EQ(viewed.topicFullName(), StringRef("s:t"));
    EXPECT_EQ(viewed.maxSeqNumAtCreate(), -1);
  }
  // The handle is destroyed by now and has left the string it viewed unchanged.
  EXPECT_EQ(full, "s:t");

  const std::string qualified = "/vekt/" + cluster.name() + "/s:t";
  // The stream's length is the whole name less two bytes, the colon and the one-letter topic.
  RunnelTopicFeed copied(qualified, static_cast<uint32_t>(qualified.size() - 2), 1, 4, 99, true,
                         false);
  copied.Normalize();
  EXPECT_EQ(copied.topicFullName(), StringRef("/s:t"));
  EXPECT_EQ(copied.maxSeqNumAtCreate(), 99);

  RunnelTopicFeed parts("/s", "t", 0, true, false);
  const StringRef built = parts.topicFullName();
  EXPECT_EQ(built, StringRef("/s:t"));
  // The same address on a second call shows that the joined name is built once and kept.
  EXPECT_EQ(parts.topicFullName().data(), built.data());
}

TEST_F(TopicFeeds, CachedSendBufferHoldsOneReference) {
  int closes = 0;
  auto* first = new CountedBuffer(&closes);
  first->refCount_ = 1;  // the producer's own
  RunnelTopicFeed feed("/s", "t", 0, true, true);
  feed.SetCachedSendBufferWithRefCount(first, nullptr);
  EXPECT_EQ(first->refCount_, 2);
  // Another reference here would have no matching release, and the buffer would never close.
  feed.SetCachedSendBufferWithRefCount(first, nullptr);  // already cached
  EXPECT_EQ(first->refCount_, 2);
  RunnelSendBuffer* got = feed.GetCachedSendBufferWithRefCount();
  EXPECT_EQ(got, first);
  EXPECT_EQ(first->refCount_, 3);
  got->Release(nullptr);
  // The count has gone from 3 to 2 to 1, so replacing the buffer below closes it.
  first->Release(nullptr);  // the producer lets go: the cache's is the last

  // Gets no producer reference, so the cache's is its only one and releasing the cache closes it.
  auto* second = new CountedBuffer(&closes);
  feed.SetCachedSendBufferWithRefCount(second, nullptr);  // closes the replaced one
  EXPECT_EQ(closes, 1);
  feed.ReleaseCachedSendBuffer(nullptr);
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(feed.GetCachedSendBufferWithRefCount(), nullptr);

  // A handle that leaves the partition to the producer caches nothing.
  RunnelTopicFeed anyPartition("/s", "t", -1, true, true);
  auto* third = new CountedBuffer(&closes);
  third->refCount_ = 1;
  anyPartition.SetCachedSendBufferWithRefCount(third, nullptr);
  EXPECT_EQ(third->refCount_, 1);
  EXPECT_EQ(anyPartition.GetCachedSendBufferWithRefCount(), nullptr);
  third->Release(nullptr);
  EXPECT_EQ(closes, 3);
}

}  // namespace
}  // namespace vekt::fs
