// Which partition a record goes to: the one the application named, else the one its key hashes
// to, else a sticky round robin that sends runs of 64 records to one partition before moving to
// the next. The key hash is shared with every other client of the platform, so that records of
// one key land in one partition whichever client sent them: its arithmetic wraps in 32 bits and
// its right shifts copy the sign bit.
#pragma once

#include <cstdint>

namespace vekt::fs {

inline constexpr int kStickyRun = 64;

// 31 bits; "abc" gives 819168619.
int32_t CalculateTopicFeedHashFromKey(const void* key, uint32_t keySz);

// The index for a key hash, or for the sticky counter's value after its increment; EINVAL for a
// topic without partitions (one deleted while a sender chose).
[[nodiscard]] int KeyHashIndex(int32_t hash, int numFeeds, int* index);
[[nodiscard]] int StickyIndex(int64_t counter, int numFeeds, int* index);
// EINVAL, with its ERROR line, for an index the application named outside 0..numFeeds-1.
[[nodiscard]] int CheckPartitionIndex(int partition, int numFeeds);

}  // namespace vekt::fs
