// What the last request of a sync does besides.
#pragma once

#include <cstdint>
#include <optional>

#include "cluster/fid.h"

namespace vekt::fs {

class AttrMsg;
class SetattrMsg;

struct SyncOptions {
  uint64_t verifyBlocks = 0;  // Logical blocks that the file must have; 0: not checked.
  std::optional<Fid> verifyParent = {};
  const SetattrMsg* sattr = nullptr;
  bool confirmCreate = false;  // Keep a dangling file.
  bool rangeSync = false;      // Pass the range below on; every chunk is synced all the same.
  uint64_t minOff = 0;
  uint64_t maxOff = 0;
  AttrMsg* respAttr = nullptr;  // Receives the attributes afterwards, which are also cached.
};

}  // namespace vekt::fs
