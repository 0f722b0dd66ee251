#include "cluster/containers/volume_names.h"

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "cluster/settings/settings.h"
#include "trace/trace.h"

namespace vekt::fs {

bool VolumeNames::Entry::IsCurrent(uint64_t linkTimeMillis, uint64_t nowMillis) const {
  const uint64_t lifetimeSecs = g_settings.expireCidCacheInSecs;
  if (lifetimeSecs == 0) return true;
  if (stale) return false;
  if (linkTimeMillis != 0) return linkTimeMSecs == linkTimeMillis;
  return addedTimeMSecs + lifetimeSecs * 1000 >= nowMillis;
}

// Rows of one name are adjacent, and the first one, whose name find has compared, is usually the
// one wanted.
VolumeNames::Table::iterator VolumeNames::Find(const Key& key) {
  const auto end = volnameTab_.end();
  for (auto it = volnameTab_.find(key.name); it != end;) {
    if (it->second.srcClusterName == key.mirrorOf) return it;
    if (++it == end || it->first != key.name) break;
  }
  return end;
}

uint32_t VolumeNames::FindOrClaim(const Key& key, uint64_t linkTimeMillis) {
  const uint64_t nowMillis = linkTimeMillis == 0 ? CoarseMonotonicMillis() : 0;
  std::unique_lock lock(volnameMtx_);
  Table::iterator found;
  claimEnded_.wait(lock, [&] {
    found = Find(key);
    return found == volnameTab_.end() || found->second.cid != 0;
  });
  if (found == volnameTab_.end()) {
    volnameTab_.emplace(key.name, Entry{std::optional<std::string>(key.mirrorOf)});
  } else if (!found->second.IsCurrent(linkTimeMillis, nowMillis)) {
    VEKT_TRACE(Cidcache, Debug,
               "volcache entry for Volume %s srcCluster %s has expired, refreshing", key.name,
               key.mirrorOf.value_or("null"));
    found->second.cid = 0;
  } else {
    return found->second.cid;
  }
  return 0;
}

void VolumeNames::Finish(const Key& key, uint32_t cid, uint64_t linkTimeMillis) {
  std::lock_guard lock(volnameMtx_);
  const auto claimed = Find(key);
  if (cid == 0) {
    volnameTab_.erase(claimed);
  } else {
    claimed->second.cid = cid;
    claimed->second.linkTimeMSecs = linkTimeMillis;
    claimed->second.addedTimeMSecs = CoarseMonotonicMillis();
    claimed->second.stale = false;
  }
  claimEnded_.notify_all();
}

// None of the following touches a claimed entry, which Finish relies on.

void VolumeNames::AddVolumeEntry(std::string_view volname, uint32_t cid) {
  if (cid == 0) return;
  std::lock_guard lock(volnameMtx_);
  const auto found = volnameTab_.find(volname);
  if (found == volnameTab_.end()) {
    volnameTab_.emplace(volname, Entry{.cid = cid, .addedTimeMSecs = CoarseMonotonicMillis()});
  } else if (found->second.cid != 0) {
    found->second.cid = cid;
  }
}

void VolumeNames::RemoveVolume(std::string_view volname) {
  std::lock_guard lock(volnameMtx_);
  for (auto [it, end] = volnameTab_.equal_range(volname); it != end;) {
    it = it->second.cid != 0 ? volnameTab_.erase(it) : std::next(it);
  }
}

void VolumeNames::RemoveVolumeEntryForCid(uint32_t cid) {
  if (cid == 0) return;
  std::lock_guard lock(volnameMtx_);
  std::erase_if(volnameTab_, [cid](const auto& row) { return row.second.cid == cid; });
}

void VolumeNames::MarkVolumeStale(std::string_view volname, uint32_t cid) {
  std::lock_guard lock(volnameMtx_);
  for (auto [it, end] = volnameTab_.equal_range(volname); it != end; ++it) {
    if (it->second.cid == cid) it->second.stale = true;
  }
}

}  // namespace vekt::fs
