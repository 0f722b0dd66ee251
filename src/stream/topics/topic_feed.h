// One partition of a topic: the stream path, the topic, the partition's place in the topic's list
// and its id. It is the C API's partition handle and the key of the producer's and consumer's
// partition tables, which compare and hash it by normalized stream name, topic and partition id:
// a path with the default cluster's prefix and the same path without it name one partition.
//
// A feed is normalized before it is first hashed or compared. Any thread may use it; its name,
// hash and cached send buffer are each settled under a lock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/string_ref.h"
#include "stream/client/runnel_magic.h"

struct JNIEnv_;

namespace vekt::fs {

class RunnelSendBuffer;

class RunnelTopicFeed final : public RunnelMagic {
 public:
  // From separate names. `tfid` is index and id at once; -1 leaves the partition to the producer
  // and never caches a send buffer. Without `copyMem` the names must outlive the feed.
  RunnelTopicFeed(StringRef stream, StringRef topic, int32_t tfid, bool copyMem,
                  bool cacheSendBuffer);
  // From a full name "stream:topic" whose first `streamSz` bytes are the stream and whose `topicSz`
  // bytes after the ':' are the topic; the caller has checked those sizes.
  RunnelTopicFeed(StringRef fullName, uint32_t streamSz, uint32_t topicSz, int32_t tfid,
                  bool copyMem, bool cacheSendBuffer);
  RunnelTopicFeed(StringRef fullName, uint32_t streamSz, uint32_t topicSz, int32_t tfid,
                  int64_t maxSeqNum, bool copyMem, bool cacheSendBuffer);
  // Does not release a cached send buffer: whoever may have cached one calls
  // ReleaseCachedSendBuffer first.
  ~RunnelTopicFeed() override = default;
  RunnelTopicFeed(const RunnelTopicFeed&) = delete;
  RunnelTopicFeed& operator=(const RunnelTopicFeed&) = delete;

  // Drops the default cluster's prefix from the names, once.
  void Normalize();
  // Fixed by its first computation: a later SetTopicFeedID does not change it.
  uint64_t hash();
  // Called on a stored, hashed feed with a probe.
  bool equals(RunnelTopicFeed& other);

  // A new reference on the cached buffer, or null. The caller drops it when done.
  RunnelSendBuffer* GetCachedSendBufferWithRefCount();
  // Caches `sbuf` (never null) in place of the buffer cached before, dropping the cache's
  // reference on that one.
  void SetCachedSendBufferWithRefCount(RunnelSendBuffer* sbuf, JNIEnv_* env);
  void ReleaseCachedSendBuffer(JNIEnv_* env);

  // Of a feed made from a full name, its normalized form (empty before Normalize); otherwise
  // "stream:topic" of the names as given, built on first use.
  StringRef topicFullName();
  StringRef streamName() const { return normalizedStreamName_; }  // normalized
  StringRef topicName() const { return topicName_; }
  int32_t topicFeedID() const { return topicFeedID_; }
  int32_t topicFeedIndex() const { return topicFeedIndex_; }
  bool shouldCacheSendBuffer() const { return shouldCacheSendBuffer_; }
  int64_t maxSeqNumAtCreate() const { return maxSeqNumAtCreate_; }
  void SetTopicFeedID(int32_t id) { topicFeedID_ = id; }
  void SetTopicFeedIndex(int32_t index) { topicFeedIndex_ = index; }
  void SetMaxSeqNumAtCreate(int64_t seq) { maxSeqNumAtCreate_ = seq; }

 private:
  void Init(StringRef fullName, uint32_t streamSz, uint32_t topicSz);

  std::string ownedFullName_;  // with copyMem from a full name
  std::string ownedStream_;    // with copyMem from separate names
  std::string ownedTopic_;
  StringRef streamTopicFullName_;
  StringRef streamName_;  // as given
  StringRef topicName_;
  int32_t topicFeedIndex_;
  int32_t topicFeedID_;
  const bool useFullName_;
  bool shouldCacheSendBuffer_;
  int64_t maxSeqNumAtCreate_ = -1;

  std::mutex normalizedMtx_;  // also builds the generated full name
  std::atomic<bool> normalized_{false};
  StringRef normalizedTopicFullName_;
  StringRef normalizedStreamName_;
  std::string generatedFullName_;
  std::atomic<bool> generated_{false};

  std::mutex hashMtx_;
  std::atomic<bool> hashCodeInit_{false};
  uint64_t hashCode_ = 0;

  std::mutex cacheMtx_;
  RunnelSendBuffer* cacheSendBuffer_ = nullptr;  // holds one reference; under cacheMtx_
};

}  // namespace vekt::fs
