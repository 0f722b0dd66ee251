/*
 * Answers tablet lookups from the map held in memory, and prices its entries for the cache budget.
 * The search relies on the entries being in ascending key order.
 */
#include "table/tablet/full_tablet_map.h"

#include <algorithm>

#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "table/tablet/row_key.h"

namespace vekt::fs {

uint32_t ChargeOf(const FullTabletMapEntry& entry) {
  FidMsg fid;
  entry.fid.CopyTo(&fid);
  return static_cast<uint32_t>(entry.startKey.size() + fid.ByteSizeLong());
}

bool FullTabletMap::IsValid(uint64_t nowMillis, uint64_t ttlMillis) const {
  // The subtraction is unsigned, so an update time later than `nowMillis` wraps to a huge age and
  // normally counts as expired.
  return !entries.empty() && nowMillis - lastUpdateTime <= ttlMillis;
}

void FullTabletMap::FillFromCache(std::string_view startKey, std::string_view endKey,
                                  TabletLookupResponse* resp) const {
  const auto after = std::upper_bound(entries.begin(), entries.end(), startKey,
                                      [](std::string_view key, const FullTabletMapEntry& entry) {
                                        return CompareKeys(key, entry.startKey) < 0;
                                      });
  // Steps back to the tablet that holds the key. With starts "", "g" and "p", key "k" finds "p" as
  // the first greater start, so the answer begins at "g", index 1.
  size_t i = after == entries.begin() ? 0 : static_cast<size_t>(after - entries.begin()) - 1;
  for (; i < entries.size(); ++i) {
    const FullTabletMapEntry& entry = entries[i];
    if (!endKey.empty() && CompareKeys(entry.startKey, endKey) > 0) break;
    TabletDesc* desc = resp->add_desc();
    entry.fid.CopyTo(desc->mutable_fid());
    desc->set_startkey(entry.startKey);
    desc->set_endkey(entries[i + 1 < entries.size() ? i + 1 : 0].startKey);
  }
  resp->set_status(0);
  resp->set_numtotaltablets(static_cast<uint32_t>(entries.size()));
  resp->set_version(version);
}

}  // namespace vekt::fs
