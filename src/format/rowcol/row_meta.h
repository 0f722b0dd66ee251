// What is known about rows that have been written.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vekt::fs {

struct RowMeta {
  void Init() { *this = {}; }
  bool IsDelete() const { return isDelete_; }
  void SetIsDelete(bool is) { isDelete_ = is; }
  bool HasDeletes() const { return hasDeletes_; }
  void SetHasDeletes(bool has) { hasDeletes_ = has; }
  bool HasCompressedTimes() const { return hasCompressedTimes_; }
  void SetCompressedTimes(bool has) { hasCompressedTimes_ = has; }
  bool isReplicatedPutFlagValid() const { return isReplicatedPutFlagValid_; }
  bool isReplicatedPut() const { return isReplicatedPut_; }
  // Also marks the flag as valid, so that a false that was set differs from one never set.
  void setIsReplicatedPut(bool is) {
    isReplicatedPutFlagValid_ = true;
    isReplicatedPut_ = is;
  }

  bool hasCompressedTimes_ = false;
  bool isDelete_ = false;
  bool hasDeletes_ = false;
  bool isReplicatedPutFlagValid_ = false;
  bool isReplicatedPut_ = false;
};

// Both ends are included. It begins empty.
struct DBTimeRange {
  void Add(int64_t ts) { Union({ts, ts}); }
  // The empty range has its ends reversed, at the extremes, so a union with it changes nothing,
  // and adding 5 to it gives 5 to 5.
  void Union(const DBTimeRange& other) {
    mints_ = std::min(mints_, other.mints_);
    maxts_ = std::max(maxts_, other.maxts_);
  }

  int64_t mints_ = INT64_MAX;
  int64_t maxts_ = INT64_MIN;
};

// The default comparison follows the order of declaration: entryTS decides first and msUniq breaks
// ties, so the order of the fields matters.
struct RowColEntryTime {
  auto operator<=>(const RowColEntryTime&) const = default;

  int64_t entryTS = 0;
  uint32_t msUniq = 0;
};

}  // namespace vekt::fs
