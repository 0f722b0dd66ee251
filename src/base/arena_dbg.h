/*
 * Keeps one set of counters for each arena tag, which Arena updates as it is made, takes blocks
 * and frees them. A single macro list of tags is expanded twice, into the enumerators and into
 * their names, so that a tag's value indexes both its name and its counters. A new tag is
 * therefore added in the list alone.
 */
#pragma once

#include <atomic>
#include <cstdint>

// clang-format off
#define VEKT_ARENA_TAGS(X) \
  X(TagMisc) X(TagPut) X(TagLogWriter) X(TagMemIndex) X(TagBucketRec) X(TagSpill) \
  X(TagPrefetchScanner) X(TagColSet) X(TagValueCache) X(TagSpillGet) X(TagSpillScan) \
  X(TagRunnel) X(TagBucketRowFetcher) X(TagJsonComparator) X(TagArAggregator) X(TagArSender) \
  X(TagInitPid1) X(TagInitPid2) X(TagTopicPurge) X(TagRowIndexInfo) X(TagFPTree) \
  X(TagArrayElementFilter) X(TagLcUserTopic) X(TagPartition) X(TagRowBuilder) X(TagInitPidTGWA) \
  X(TagRunnelRecoveryTGWA) X(TagTopicAsyncTGWA) X(TagMTGGetOneTGWA) X(TagUpdateAndGetOneRowTGWA) \
  X(TagGetOneTGWA) X(TagApplyFilterTGWA) X(TagAtomicUpdateTGWA) X(TagTransformDeleteTopTGWA) \
  X(TagStack) X(TagValueCache2) X(TagSiDecoder) X(TagTopicMetaFetchTGWA) X(TagBucketRowFetcher2) \
  X(TagMergeScanner) X(TagPartitionGetWA) X(TagGetContext) X(TagSpillScanner) X(TagMergeRowDesc) \
  X(TagIpStateCleanup) X(TagUpdateAndGet) X(TagJsonUpdateAndGet) X(TagKMetadata) \
  X(TagKFindCoordinator) X(TagKJoinGroup) X(TagKSyncGroup) X(TagKHeartbeat) X(TagKLeaveGroup) \
  X(TagKOffsetCommit) X(TagKOffsetFetch) X(TagKListGroups) X(TagKDescribeGroups) \
  X(TagKDeleteGroups) X(TagKApiVersions) X(TagKFetch) X(TagKFallback) X(TagRunnelGroup) \
  X(TagKListOffsets) X(TagKWLPAdminAPIs) X(TagKProduce) X(TagDDMFilter) X(TagZSI) X(TagOLTStats)
// clang-format on

namespace vekt::fs {

// Memory use of the process's arenas, by the tag that names each one's user. Thread-safe.
struct ArenaDbg {
#define VEKT_ENUMERATOR(tag) tag,
  // The list starts at 0 without gaps, so TagMax, coming last, equals the number of tags.
  enum Id : uint32_t { VEKT_ARENA_TAGS(VEKT_ENUMERATOR) TagMax };
#undef VEKT_ENUMERATOR

#define VEKT_NAME(tag) #tag,
  // One entry longer than the counters, as TagMax has a name but no counters.
  static constexpr const char* Names[] = {VEKT_ARENA_TAGS(VEKT_NAME) "TagMax"};
#undef VEKT_NAME

  // The outstanding values fall again when memory is freed; the totals and sizes only grow.
  struct MemoryUse {
    std::atomic<int64_t> outstandingArenas;
    std::atomic<int64_t> totalArenas;
    std::atomic<int64_t> outstandingBytes;
    std::atomic<int64_t> totalBytes;
    std::atomic<int64_t> outstandingBlocks;
    std::atomic<int64_t> totalBlocks;
    // Index 10 counts blocks of 1024 to 2047 bytes.
    std::atomic<int64_t> sizes[31];  // Blocks made, by the highest bit of their size.
  };

  // The counters move only while this is set.
  static inline constinit std::atomic<bool> MemDebugEnabled{false};
  // Indexed by tag, so TagMax itself is out of range.
  static MemoryUse AllocCnt[TagMax];
};

}  // namespace vekt::fs

#undef VEKT_ARENA_TAGS
