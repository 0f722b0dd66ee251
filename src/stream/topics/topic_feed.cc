/*
 * Holds a partition's names as views, into its own copies or the caller's memory, and works out
 * the normalized names, the hash and the generated full name on demand. Those follow one pattern:
 * an acquire load of a flag, a lock and a second look, then a release store once the result is
 * written, so later readers take no lock. Normalize has to come before hash and equals, which read
 * the normalized stream name; a hash taken too early would be kept.
 */
#include "stream/topics/topic_feed.h"

#include "base/murmur_hash.h"
#include "stream/client/stream_clusters.h"
#include "stream/topics/send_buffer_hold.h"

namespace vekt::fs {
namespace {

StringRef ViewOf(const std::string& text) { return text.empty() ? StringRef() : StringRef(text); }

}  // namespace

RunnelTopicFeed::RunnelTopicFeed(StringRef stream, StringRef topic, int32_t tfid, bool copyMem,
                                 bool cacheSendBuffer)
    : RunnelMagic(kTopicPartition),
      topicFeedIndex_(tfid),
      topicFeedID_(tfid),
      useFullName_(false),
      shouldCacheSendBuffer_(cacheSendBuffer && tfid != -1) {
  if (copyMem) {
    // The views are taken from the member strings, which are not changed afterwards, so they last
    // as long as the feed.
    ownedStream_ = stream.view();
    ownedTopic_ = topic.view();
    streamName_ = ViewOf(ownedStream_);
    topicName_ = ViewOf(ownedTopic_);
  } else {
    streamName_ = stream;
    topicName_ = topic;
  }
}

RunnelTopicFeed::RunnelTopicFeed(StringRef fullName, uint32_t streamSz, uint32_t topicSz,
                                 int32_t tfid, bool copyMem, bool cacheSendBuffer)
    : RunnelTopicFeed(fullName, streamSz, topicSz, tfid, -1, copyMem, cacheSendBuffer) {}

RunnelTopicFeed::RunnelTopicFeed(StringRef fullName, uint32_t streamSz, uint32_t topicSz,
                                 int32_t tfid, int64_t maxSeqNum, bool copyMem,
                                 bool cacheSendBuffer)
    : RunnelMagic(kTopicPartition),
      topicFeedIndex_(tfid),
      topicFeedID_(tfid),
      useFullName_(true),
      shouldCacheSendBuffer_(cacheSendBuffer),
      maxSeqNumAtCreate_(maxSeqNum) {
  if (copyMem) {
    ownedFullName_ = fullName.view();
    fullName = ViewOf(ownedFullName_);
  }
  Init(fullName, streamSz, topicSz);
}

void RunnelTopicFeed::Init(StringRef fullName, uint32_t streamSz, uint32_t topicSz) {
  if (topicFeedIndex_ == -1) shouldCacheSendBuffer_ = false;
  streamTopicFullName_ = fullName;
  streamName_ = StringRef(fullName.data(), streamSz);
  // The 1 skips the ':'. With "/s:top" and sizes 2 and 3, the stream is bytes 0 to 1 and the topic
  // bytes 3 to 5.
  topicName_ = StringRef(fullName.data() + streamSz + 1, topicSz);
}

void RunnelTopicFeed::Normalize() {
  if (normalized_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(normalizedMtx_);
  if (normalized_.load(std::memory_order_relaxed)) return;
  if (useFullName_) {
    (void)stream_clusters::GetNormalizedStreamName(streamTopicFullName_, &normalizedTopicFullName_);
  }
  (void)stream_clusters::GetNormalizedStreamName(streamName_, &normalizedStreamName_);
  normalized_.store(true, std::memory_order_release);
}

uint64_t RunnelTopicFeed::hash() {
  if (hashCodeInit_.load(std::memory_order_acquire)) return hashCode_;
  std::lock_guard lock(hashMtx_);
  if (!hashCodeInit_.load(std::memory_order_relaxed)) {
    // The partition id seeds the topic's hash, sign-extended: id -1 is the seed 2^64 - 1.
    const uint64_t h1 =
        MurmurHash64A(normalizedStreamName_.data(), normalizedStreamName_.size(), 0);
    const uint64_t h2 = MurmurHash64A(topicName_.data(), topicName_.size(),
                                      static_cast<uint64_t>(static_cast<int64_t>(topicFeedID_)));
    hashCode_ = h1 + h2;
    hashCodeInit_.store(true, std::memory_order_release);
  }
  return hashCode_;
}

bool RunnelTopicFeed::equals(RunnelTopicFeed& other) {
  // Unequal hashes settle it without comparing bytes. Equal ones prove nothing, and an id may have
  // been set after its hash was fixed, so names and id are compared too.
  if (hash() != other.hash()) return false;
  const auto differ = [](StringRef a, StringRef b) {
    if (a.size() != b.size()) return true;
    return a.data() != nullptr && b.data() != nullptr && a.view() != b.view();
  };
  if (differ(normalizedStreamName_, other.normalizedStreamName_)) return false;
  if (differ(topicName_, other.topicName_)) return false;
  return topicFeedID_ == other.topicFeedID_;
}

RunnelSendBuffer* RunnelTopicFeed::GetCachedSendBufferWithRefCount() {
  if (!shouldCacheSendBuffer_) return nullptr;
  std::lock_guard lock(cacheMtx_);
  // Counting under the lock keeps a concurrent replace or release from dropping the cache's
  // reference, perhaps the last, before the caller has its own.
  if (cacheSendBuffer_ != nullptr) cacheSendBuffer_->refCount_.fetch_add(1);
  return cacheSendBuffer_;
}

void RunnelTopicFeed::SetCachedSendBufferWithRefCount(RunnelSendBuffer* sbuf, JNIEnv_* env) {
  if (!shouldCacheSendBuffer_) return;
  std::lock_guard lock(cacheMtx_);
  // Without this return, caching the same buffer again could drop its last reference and close it
  // just before it is stored.
  if (sbuf == cacheSendBuffer_) return;
  // If this drops the last reference, Close runs with cacheMtx_ held, so it must not call back
  // into this feed's cache.
  if (cacheSendBuffer_ != nullptr) cacheSendBuffer_->Release(env);
  cacheSendBuffer_ = sbuf;
  sbuf->refCount_.fetch_add(1);
}

void RunnelTopicFeed::ReleaseCachedSendBuffer(JNIEnv_* env) {
  std::lock_guard lock(cacheMtx_);
  if (cacheSendBuffer_ != nullptr) cacheSendBuffer_->Release(env);
  cacheSendBuffer_ = nullptr;
}

StringRef RunnelTopicFeed::topicFullName() {
  if (useFullName_) return normalizedTopicFullName_;
  // Needs no Normalize, as it joins the names as given. The string is not changed once the flag is
  // set, so the returned view stays good.
  if (!generated_.load(std::memory_order_acquire)) {
    std::lock_guard lock(normalizedMtx_);
    if (!generated_.load(std::memory_order_relaxed)) {
      generatedFullName_.reserve(streamName_.size() + topicName_.size() + 1);
      generatedFullName_.append(streamName_.view()).append(":").append(topicName_.view());
      generated_.store(true, std::memory_order_release);
    }
  }
  return generatedFullName_;
}

}  // namespace vekt::fs
