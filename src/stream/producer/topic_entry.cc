/*
 * Keeps a topic's feed ids and send buffers in step under one lock, so that a partition index
 * means the same in both. Selections turn an index, a key hash or a running counter into a buffer
 * and take a reference before the lock is dropped. Updates and Close move buffers out of the entry
 * into a vector without dropping their references; the caller passes that vector to Release after
 * the lock is gone, since shutting a buffer down can wait for flushes.
 */
#include "stream/producer/topic_entry.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/random.h"
#include "format/stream/keys.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/producer/partitioner.h"
#include "stream/producer/send_buffer.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_names.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A name that fails the path check gives 0, which topicName() later reads as having no topic part.
size_t StreamSizeOf(StringRef fullName) {
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  return CheckFullPathIsValid(fullName, &streamSz, &topicSz) == 0 ? streamSz : 0;
}

// A random start below 2^31 lets entries begin their round robin at different counts and leaves
// the 64-bit counter ample room to grow.
int64_t Seed() { return static_cast<int64_t>(RandomBelow(uint64_t{1} << 31)); }

}  // namespace

// The stream size is computed from fullName_, so that member has to stay declared ahead of
// streamSz_.
ProducerTopicEntry::ProducerTopicEntry(StringRef topicFullName, const Fid& streamFid)
    : fullName_(topicFullName.view()),
      streamSz_(StreamSizeOf(StringRef(fullName_))),
      fid_(streamFid),
      msgCntrForStickyRR_(Seed()) {}

ProducerTopicEntry::~ProducerTopicEntry() = default;

void ProducerTopicEntry::DecRef() {
  if (ref_.fetch_sub(1) == 1) {
    // The table let go of the entry after its Close; nothing of it is left to release.
    delete this;
  }
}

// Skips the one separator byte after the stream name: with a 12-byte full name and a 7-byte
// stream, the topic is the 4 bytes from offset 8.
StringRef ProducerTopicEntry::topicName() const {
  if (streamSz_ == 0) return StringRef();
  return StringRef(fullName_.data() + streamSz_ + 1, fullName_.size() - streamSz_ - 1);
}

int ProducerTopicEntry::GetInfo(int* numPartitions, uint32_t* topicUniq,
                                RunnelTopicMetaEntryTag* tag) {
  std::unique_lock lock(topicLock_);
  if (isDeleted_) return ENOENT;
  *topicUniq = static_cast<uint32_t>(topicUniq_);
  *numPartitions = numFeeds_;
  if (tag != nullptr) {
    if (tag_ != nullptr) {
      *tag = *tag_;
    } else {
      // Without a stored tag the caller's message is emptied, so one that is reused keeps no
      // families from an earlier topic.
      tag->Clear();
    }
    for (const ColumnFamily& family : tag->srccolumnfamilymap()) {
      if (family.has_jsonpath()) {
        VEKT_TRACE(StreamsClient, Debug, "family(%s) has jsonpath (%s)", Printable(family.name()),
                   Printable(family.jsonpath()));
      } else {
        VEKT_TRACE(StreamsClient, Debug, "family(%s) has no jsonpath", Printable(family.name()));
      }
    }
  }
  return 0;
}

// The returned pointer shares ownership, so the tag stays valid for the caller after ApplyMetadata
// puts another in its place.
std::shared_ptr<const RunnelTopicMetaEntryTag> ProducerTopicEntry::tag() {
  std::shared_lock lock(topicLock_);
  return tag_;
}

int ProducerTopicEntry::numFeeds() {
  std::shared_lock lock(topicLock_);
  return numFeeds_;
}

int ProducerTopicEntry::feedId(int index) {
  std::shared_lock lock(topicLock_);
  return index >= 0 && index < numFeeds_ ? feedIds_[static_cast<size_t>(index)] : -1;
}

int32_t ProducerTopicEntry::topicUniq() {
  std::shared_lock lock(topicLock_);
  return topicUniq_;
}

bool ProducerTopicEntry::closed() {
  std::shared_lock lock(topicLock_);
  return closed_;
}

bool ProducerTopicEntry::usable() {
  std::shared_lock lock(topicLock_);
  return !closed_ && !isDeleted_;
}

// The reference is taken while the caller holds topicLock_; taken later, an update could already
// have detached and released the buffer.
PartitionSendBuffer* ProducerTopicEntry::AtIndexLocked(int index) {
  if (index < 0 || index >= numFeeds_) return nullptr;
  PartitionSendBuffer* sbuf = sendBuffers_[static_cast<size_t>(index)];
  if (sbuf != nullptr) sbuf->IncRefCount();
  return sbuf;
}

int ProducerTopicEntry::GetSendBufferAtIndexWithRef(int index, bool check, RunnelTopicFeed* handle,
                                                    PartitionSendBuffer** out) {
  *out = nullptr;
  if (index < 0) {
    VEKT_TRACE(StreamsProducer, Err, "Partition id cannot be negative, %d", index);
    return EINVAL;
  }
  std::shared_lock lock(topicLock_);
  // Only a partition named by the sender is held to the partition count. A key hash arrives with
  // `check` false because it may well exceed the count, and KeyHashIndex then picks the partition.
  if (check && CheckPartitionIndex(index, numFeeds_) != 0) return EINVAL;
  int at = 0;
  // A topic left without partitions (deleted, or closed) has no answer.
  if (KeyHashIndex(index, numFeeds_, &at) != 0) return EINVAL;
  *out = AtIndexLocked(at);
  if (*out == nullptr) return EINVAL;
  if (handle != nullptr && handle->shouldCacheSendBuffer()) {
    // Set under the same lock as the selection, so the id and index the handle learns belong to
    // the buffer it is given.
    handle->SetTopicFeedID(feedIds_[static_cast<size_t>(at)]);
    handle->SetTopicFeedIndex(at);
  }
  return 0;
}

int ProducerTopicEntry::GetSendBufferForKeyWithRef(int32_t keyHash, RunnelTopicFeed* handle,
                                                   PartitionSendBuffer** out) {
  return GetSendBufferAtIndexWithRef(keyHash, false, handle, out);
}

int ProducerTopicEntry::GetSendBufferForStickyRRWithRef(PartitionSendBuffer** out) {
  *out = nullptr;
  // The atomic increment gives concurrent senders different numbers although they share the lock.
  const int64_t n = msgCntrForStickyRR_.fetch_add(1) + 1;
  std::shared_lock lock(topicLock_);
  int at = 0;
  if (StickyIndex(n, numFeeds_, &at) != 0) return EINVAL;
  *out = AtIndexLocked(at);
  return *out != nullptr ? 0 : EINVAL;
}

// Hands over the entry's own references, last partition first. feedIds_ and numFeeds_ are left
// alone, so the caller must bring them in line before it unlocks.
std::vector<PartitionSendBuffer*> ProducerTopicEntry::DetachSendBuffersLocked() {
  std::vector<PartitionSendBuffer*> detached;
  while (!sendBuffers_.empty()) {
    PartitionSendBuffer* sbuf = sendBuffers_.back();
    sendBuffers_.pop_back();
    sbuf->MarkTopicDeleted();
    detached.push_back(sbuf);
  }
  return detached;
}

// Expects feedIds_, numFeeds_, topicUniq_ and timestampType_ to be the new ones already, and
// `from` to equal the number of buffers present, since each is appended. Growing from 4 partitions
// to 6 makes buffers 4 and 5.
void ProducerTopicEntry::AddSendBuffersLocked(int from, SendBufferOwner* producer,
                                              bool parallelFlushers, bool countBytes) {
  RunnelKeyFormat keys;
  for (int i = from; i < numFeeds_; ++i) {
    const int feed = feedIds_[static_cast<size_t>(i)];
    auto* sbuf =
        new PartitionSendBuffer(StringRef(fullName_), static_cast<uint32_t>(streamSz_),
                                keys.EncodeMsgKey(topicName(), feed, topicUniq_, countBytes), i,
                                feed, producer, fid_, timestampType_, parallelFlushers);
    sbuf->IncRefCount();
    sbuf->MarkTopicCreated();
    sendBuffers_.push_back(sbuf);
  }
}

std::vector<PartitionSendBuffer*> ProducerTopicEntry::ApplyMetadata(const TopicMetadata& meta,
                                                                    SendBufferOwner* producer,
                                                                    bool parallelFlushers,
                                                                    bool countBytes,
                                                                    bool onlyNewer) {
  std::unique_lock lock(topicLock_);
  std::vector<PartitionSendBuffer*> detached;
  if (closed_) return detached;
  if (onlyNewer && (meta.topicUniq != topicUniq_ || meta.updateSeq <= version_)) return detached;
  const int n = static_cast<int>(meta.feedIds.size());
  // The first index that needs a new buffer; it drops to 0 wherever the existing ones are
  // detached.
  int kept = numFeeds_;
  if (meta.topicUniq != topicUniq_ || meta.isDeleted) {
    detached = DetachSendBuffersLocked();
    feedIds_.clear();
    numFeeds_ = 0;
    kept = 0;
    msgCntrForStickyRR_.store(Seed());
    isDeleted_ = meta.isDeleted;
    if (meta.isDeleted) {
      version_ = meta.updateSeq;
      topicUniq_ = meta.topicUniq;
      return detached;
    }
  } else if (meta.updateSeq <= version_) {
    // The same instance at a sequence already applied, or one before it: a row read before a
    // newer one reached the entry would otherwise take back partitions and their records.
    return detached;
  }
  const int j = numFeeds_;
  // Feed ids 1, 2 becoming 1, 2, 3 keep both buffers and add one; becoming 1, 3 or just 1, they
  // rebuild all. Testing the size first keeps std::equal from reading past the end of a shorter
  // new list.
  if (n < j || !std::equal(feedIds_.begin(), feedIds_.end(), meta.feedIds.begin())) {
    kept = 0;
    feedIds_ = meta.feedIds;
    auto more = DetachSendBuffersLocked();
    detached.insert(detached.end(), more.begin(), more.end());
  } else {
    feedIds_.insert(feedIds_.end(), meta.feedIds.begin() + j, meta.feedIds.end());
  }
  numFeeds_ = n;
  version_ = meta.updateSeq;
  topicUniq_ = meta.topicUniq;
  timestampType_ = meta.timestampType;
  tag_ = meta.tag;
  AddSendBuffersLocked(kept, producer, parallelFlushers, countBytes);
  return detached;
}

std::vector<PartitionSendBuffer*> ProducerTopicEntry::Close() {
  std::unique_lock lock(topicLock_);
  // Makes a later ApplyMetadata return at once, so a refresh that still holds the entry cannot
  // give it buffers again.
  closed_ = true;
  numFeeds_ = 0;
  feedIds_.clear();
  return DetachSendBuffersLocked();
}

void ProducerTopicEntry::Release(std::vector<PartitionSendBuffer*>& buffers, JNIEnv_* env) {
  for (PartitionSendBuffer* sbuf : buffers) {
    // A partition handle that caches the buffer may drop it only after the producer is gone.
    sbuf->Shutdown(env);
    sbuf->DecRefCount(env);
  }
  buffers.clear();
}

// The exchange takes the activity flag and resets it for the next cycle. The counter is a plain
// int, which is why calls rely on the topic table's lock.
int ProducerTopicEntry::CountIdleCycle() {
  bool active = activeDuringLastInterval_.exchange(false, std::memory_order_relaxed);
  {
    std::shared_lock lock(topicLock_);
    // TakeRecordsAdded stands on the left so that it runs for each buffer even once `active` is
    // true; a flag left set would make the next cycle look active too.
    for (PartitionSendBuffer* sbuf : sendBuffers_) active = sbuf->TakeRecordsAdded() || active;
  }
  inactiveCounter_ = active ? 0 : inactiveCounter_ + 1;
  return inactiveCounter_;
}

void ProducerTopicEntry::GetSendBuffersWithRefCount(std::vector<PartitionSendBuffer*>* out) {
  std::shared_lock lock(topicLock_);
  for (PartitionSendBuffer* sbuf : sendBuffers_) {
    sbuf->IncRefCount();
    out->push_back(sbuf);
  }
}

// Adds to what *count already holds, so the caller sets it to zero first.
void ProducerTopicEntry::GetSendBuffersSize(int* count) {
  std::shared_lock lock(topicLock_);
  for (PartitionSendBuffer* sbuf : sendBuffers_) {
    if (!sbuf->isEmpty()) ++*count;
  }
}

}  // namespace vekt::fs
