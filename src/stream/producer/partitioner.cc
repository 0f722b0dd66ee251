/*
 * Turns a key, a counter or a named partition into a checked index. The hash clears its sign bit,
 * so the remainder taken from it is never negative; the sticky counter has no such limit and is
 * corrected after its remainder.
 */
#include "stream/producer/partitioner.h"

#include <cerrno>
#include <cstring>

#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The sign-copying shift, on the value as a signed 32-bit word.
uint32_t Sar(uint32_t v, int bits) {
  return static_cast<uint32_t>(static_cast<int32_t>(v) >> bits);
}

}  // namespace

// For "abc" the four-byte loop does not run: all three bytes enter through the tail, followed by
// one multiplication.
int32_t CalculateTopicFeedHashFromKey(const void* key, uint32_t keySz) {
  constexpr uint32_t m = 0x5bd1e995;
  const auto* data = static_cast<const uint8_t*>(key);
  uint32_t h = 0x9747b28c ^ keySz;
  uint32_t i = 0;
  for (; i + 4 <= keySz; i += 4) {
    uint32_t w = uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 | uint32_t{data[i + 2]} << 16 |
                 uint32_t{data[i + 3]} << 24;
    w *= m;
    w ^= Sar(w, 24);
    w *= m;
    h *= m;
    h ^= w;
  }
  const uint32_t left = keySz - i;
  if (left == 3) h ^= uint32_t{data[i + 2]} << 16;
  if (left >= 2) h ^= uint32_t{data[i + 1]} << 8;
  if (left >= 1) {
    h ^= data[i];
    h *= m;
  }
  h ^= Sar(h, 13);
  h *= m;
  h ^= Sar(h, 15);
  return static_cast<int32_t>(h & 0x7fffffff);
}

// Hash 819168619 over 3 partitions gives index 1.
int KeyHashIndex(int32_t hash, int numFeeds, int* index) {
  if (numFeeds <= 0) return EINVAL;
  *index = hash % numFeeds;
  return 0;
}

// With 3 partitions the span is 192: counter 130 gives index 2, 192 starts again at 0, and -1
// becomes 191, which is index 2.
int StickyIndex(int64_t counter, int numFeeds, int* index) {
  if (numFeeds <= 0) return EINVAL;
  const int64_t span = static_cast<int32_t>(static_cast<uint32_t>(numFeeds) * kStickyRun);
  if (span <= 0) return EINVAL;
  // A counter seeded at random may be negative once it wraps: the index stays within the topic.
  int64_t at = counter % span;
  if (at < 0) at += span;
  *index = static_cast<int>(at / kStickyRun);
  return 0;
}

int CheckPartitionIndex(int partition, int numFeeds) {
  if (partition < 0) {
    VEKT_TRACE(StreamsProducer, Err, "Partition id cannot be negative, %d", partition);
    return EINVAL;
  }
  if (partition >= numFeeds) {
    VEKT_TRACE(StreamsProducer, Err, "Partition id is out of bounds, got %d, numPartitions %d",
               partition, numFeeds);
    return EINVAL;
  }
  return 0;
}

}  // namespace vekt::fs
