// A table's whole tablet map as the client keeps it: the start key and fid of every tablet, in key
// order, answered from without asking the table service. Guarded by its table's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/fid.h"

namespace vekt::fs {

class TabletLookupResponse;

struct FullTabletMapEntry {
  std::string startKey;
  Fid fid;
};

// What the table-cache budget is charged for an entry: its key and its fid as sent.
uint32_t ChargeOf(const FullTabletMapEntry& entry);

struct FullTabletMap {
  // Whether the entries may answer: there are some, and they are no older than `ttlMillis`.
  bool IsValid(uint64_t nowMillis, uint64_t ttlMillis) const;

  // Appends the tablets that cover [startKey, endKey] to `resp`, the end inclusive and empty for
  // the table's end, and sets its status, version and total. Each tablet ends where the next
  // begins; the last where the first begins, which is the table's end when the map starts at the
  // empty key. A start key below the first entry starts there.
  void FillFromCache(std::string_view startKey, std::string_view endKey,
                     TabletLookupResponse* resp) const;

  std::vector<FullTabletMapEntry> entries;  // Ascending start keys; empty when it holds none.
  uint64_t lastUpdateTime = 0;              // CoarseMonotonicMillis.
  uint32_t version = 0;   // The low half of the table service's tablet-map version.
  bool fetching = false;  // One caller pages through the table; the others wait for `fetched`.
  std::condition_variable fetched;
};

}  // namespace vekt::fs
