/*
 * Holds one tablet's key range and answers which keys and partitions fall inside it. The range has
 * to be set before the split keys, since SetPartitionStartKeys checks each key against it through
 * Holds. Split keys and a time range from an earlier fill stay until Reset or a new value replaces
 * them.
 */
#include "table/tablet/tablet_entry.h"

#include <algorithm>
#include <cerrno>

#include "proto/dbserver.pb.h"
#include "table/tablet/row_key.h"

namespace vekt::fs {

bool TabletEntry::Holds(std::string_view key) const { return RangeHolds(startKey_, endKey_, key); }

void TabletEntry::Reset() {
  startKey_.clear();
  endKey_.clear();
  partitions_.reset();
  runnelTimeRange_.reset();
}

int TabletEntry::set_fields(const TabletDesc& desc) {
  if (!RangeWellFormed(desc.startkey(), desc.endkey())) return EIO;
  startKey_ = desc.startkey();
  endKey_ = desc.endkey();
  fid_ = desc.has_fid() ? Fid(desc.fid()) : Fid();
  if (desc.has_runneltimerange()) {
    runnelTimeRange_ = {desc.runneltimerange().mints(), desc.runneltimerange().maxts()};
  }
  return 0;
}

void TabletEntry::SetRange(std::string_view startKey, std::string_view endKey) {
  startKey_ = startKey;
  endKey_ = endKey;
}

int TabletEntry::SetPartitionStartKeys(std::vector<std::string> keys) {
  // Every key is checked before any is stored, so EIO leaves the earlier split keys in place. An
  // equal pair fails too. An empty list passes, and hasPartitions() is then true.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!Holds(keys[i])) return EIO;
    if (i > 0 && CompareKeys(keys[i - 1], keys[i]) >= 0) return EIO;
  }
  partitions_ = std::move(keys);
  return 0;
}

const std::vector<std::string>& TabletEntry::partitionStartKeys() const {
  static const std::vector<std::string> kNone;
  return partitions_ ? *partitions_ : kNone;
}

std::string_view TabletEntry::getPartnMax(std::string_view key) const {
  if (CompareKeys(key, startKey_) < 0) return startKey_;
  const std::vector<std::string>& splits = partitionStartKeys();
  // With the range b to m and splits d and h, key d yields h, since a split key belongs to the
  // partition it starts, and key k yields m.
  const auto next = std::upper_bound(splits.begin(), splits.end(), key, KeyLess());
  return next == splits.end() ? std::string_view(endKey_) : std::string_view(*next);
}

}  // namespace vekt::fs
