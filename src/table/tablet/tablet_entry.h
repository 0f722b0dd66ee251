// One tablet of a table as the client holds it: its key range, the fid of its file, the time
// range of a stream's tablet and, for the incremental bulk load, the keys that cut it into
// partitions. A plain value that owns its keys; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class TabletDesc;

struct TabletTimeRange {
  int64_t mints = 0;
  int64_t maxts = 0;
};

class VEKT_EXPORT TabletEntry {
 public:
  const std::string& startKey() const { return startKey_; }
  const std::string& endKey() const { return endKey_; }  // Empty: no upper bound.
  const Fid& fid() const { return fid_; }
  void set_fid(const Fid& fid) { fid_ = fid; }
  bool hasRunnelTimeRange() const { return runnelTimeRange_.has_value(); }
  TabletTimeRange runnelTimeRange() const { return runnelTimeRange_.value_or(TabletTimeRange{}); }

  bool Holds(std::string_view key) const;

  // Empties the entry but keeps its fid, as a retry loop that fills it again expects.
  void Reset();
  // Takes the range, fid and time range of a description from a server. EIO for a range whose
  // end lies at or below its start; the entry is then unchanged.
  [[nodiscard]] int set_fields(const TabletDesc& desc);
  // For a range of the caller's own.
  void SetRange(std::string_view startKey, std::string_view endKey);

  // Partition split keys, in ascending order, each inside the tablet. EIO for any others, which
  // are then not kept.
  [[nodiscard]] int SetPartitionStartKeys(std::vector<std::string> keys);
  bool hasPartitions() const { return partitions_.has_value(); }
  const std::vector<std::string>& partitionStartKeys() const;
  // The exclusive upper bound of the partition that holds `key`: the next split key, the end key
  // in the last partition (the whole tablet, without split keys), the start key below the tablet.
  // Points into the entry.
  std::string_view getPartnMax(std::string_view key) const;

  // The same range and the same file; split keys and time ranges aside.
  friend bool TabletEquals(const TabletEntry& a, const TabletEntry& b) {
    return a.fid_ == b.fid_ && a.startKey_ == b.startKey_ && a.endKey_ == b.endKey_;
  }

 private:
  std::string startKey_;
  std::string endKey_;
  Fid fid_;
  std::optional<std::vector<std::string>> partitions_;
  std::optional<TabletTimeRange> runnelTimeRange_;
};

}  // namespace vekt::fs
