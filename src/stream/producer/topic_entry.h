// What a producer knows of one topic: its stream, its instance id and update sequence, its
// partitions' feed ids and one send buffer per partition, each holding one reference. Senders
// pick a buffer by the partition they name, by their key's hash or by the sticky round robin; the
// metadata fetch and the refresher apply new metadata, which keeps the buffers when partitions are
// only appended and rebuilds them on any other change.
//
// Buffers an update or Close lets go of are handed to the caller, who releases them once it holds
// no producer lock: the release shuts them down (flushes and waits, and a completion may send).
//
// Counted: the topic table holds the first reference, each user one more; the last DecRef
// deletes the entry, whose names live until then. `topicLock_` (shared for selections, exclusive
// for updates) guards the partitions and the metadata; a closed entry has no partitions, and every
// holder looks at `closed_` under the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/string_ref.h"
#include "cluster/fid.h"

struct JNIEnv_;

namespace vekt::fs {

class PartitionSendBuffer;
class RunnelTopicFeed;
class RunnelTopicMetaEntryTag;
class SendBufferOwner;

struct TopicMetadata {
  int32_t topicUniq = 0;
  bool isDeleted = false;
  int64_t updateSeq = 0;
  std::vector<int> feedIds;
  int8_t timestampType = 2;
  std::shared_ptr<const RunnelTopicMetaEntryTag> tag;  // a changelog topic's, else null
};

class ProducerTopicEntry {
 public:
  ProducerTopicEntry(StringRef topicFullName, const Fid& streamFid);
  ProducerTopicEntry(const ProducerTopicEntry&) = delete;
  ProducerTopicEntry& operator=(const ProducerTopicEntry&) = delete;

  void IncRef() { ref_.fetch_add(1); }
  void DecRef();

  // A buffer with one reference for the caller, or EINVAL and null: a negative index, one past
  // the partitions when `check` is set, or a topic without partitions. A caching handle learns the
  // partition's feed id and index.
  int GetSendBufferAtIndexWithRef(int index, bool check, RunnelTopicFeed* handle,
                                  PartitionSendBuffer** out);
  int GetSendBufferForKeyWithRef(int32_t keyHash, RunnelTopicFeed* handle,
                                 PartitionSendBuffer** out);
  int GetSendBufferForStickyRRWithRef(PartitionSendBuffer** out);

  // Applies metadata and makes the buffers of new partitions for `producer`; the buffers let go
  // of are the caller's to release. Metadata of the same instance with an update sequence no
  // higher than the one applied changes nothing. With `countBytes` (the cluster takes message
  // counts in its keys) new buffers' keys end in the bytes reserved for the count. With
  // `onlyNewer`, only metadata of the same instance with a higher update sequence is applied,
  // judged under the entry's lock.
  [[nodiscard]] std::vector<PartitionSendBuffer*> ApplyMetadata(const TopicMetadata& meta,
                                                                SendBufferOwner* producer,
                                                                bool parallelFlushers,
                                                                bool countBytes = false,
                                                                bool onlyNewer = false);
  // No partitions from now on; the buffers are the caller's to release.
  [[nodiscard]] std::vector<PartitionSendBuffer*> Close();
  // Shuts each down, so that what it holds is flushed while the producer exists, and drops one
  // reference on each.
  static void Release(std::vector<PartitionSendBuffer*>& buffers, JNIEnv_* env);

  // Each buffer with a reference for the caller.
  void GetSendBuffersWithRefCount(std::vector<PartitionSendBuffer*>* out);
  // Adds the number of buffers that hold data.
  void GetSendBuffersSize(int* count);

  StringRef topicFullName() const { return StringRef(fullName_); }
  StringRef streamName() const { return StringRef(fullName_.data(), streamSz_); }
  StringRef topicName() const;
  const Fid& fid() const { return fid_; }
  // The partition count, the instance id and (when `tag` is given) a copy of the tag; ENOENT with
  // the numbers left alone for a topic deleted.
  int GetInfo(int* numPartitions, uint32_t* topicUniq, RunnelTopicMetaEntryTag* tag);
  std::shared_ptr<const RunnelTopicMetaEntryTag> tag();
  int numFeeds();
  int feedId(int index);
  int32_t topicUniq();
  bool closed();
  // Neither closed nor marked deleted: a send may use it.
  bool usable();
  void MarkActive() { activeDuringLastInterval_.store(true, std::memory_order_relaxed); }
  // One prune cycle: the consecutive cycles without a send so far, whether the sends found the
  // entry or went to a buffer that a partition handle caches. Under the topic table's lock.
  int CountIdleCycle();

 private:
  ~ProducerTopicEntry();

  PartitionSendBuffer* AtIndexLocked(int index);  // with a reference; null if none
  std::vector<PartitionSendBuffer*> DetachSendBuffersLocked();
  void AddSendBuffersLocked(int from, SendBufferOwner* producer, bool parallelFlushers,
                            bool countBytes);

  const std::string fullName_;
  const size_t streamSz_;
  const Fid fid_;
  std::atomic<int64_t> msgCntrForStickyRR_;
  std::atomic<int32_t> ref_{1};
  std::atomic<bool> activeDuringLastInterval_{false};
  int inactiveCounter_ = 0;

  std::shared_mutex topicLock_;
  int64_t version_ = -1;
  bool isDeleted_ = false;
  int32_t topicUniq_ = 0;
  int numFeeds_ = 0;
  std::vector<int> feedIds_;
  std::vector<PartitionSendBuffer*> sendBuffers_;
  bool closed_ = false;
  int8_t timestampType_ = 2;
  std::shared_ptr<const RunnelTopicMetaEntryTag> tag_;
};

}  // namespace vekt::fs
