// The secondary-index descriptions the table service gave each user of a table, so that a user's
// next index listing needs no request. Guarded by its table's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "proto/dbserver.pb.h"

namespace vekt::fs {

struct IndexInfoCache {
  // What the table-cache budget is charged for a description: its size as sent, and a little.
  static uint32_t ChargeOf(const TableReplicaDesc& desc) {
    return static_cast<uint32_t>(desc.ByteSizeLong() + 64);
  }

  // Each user's index ids, in the order of the reply that told them.
  std::unordered_map<uint32_t, std::vector<uint32_t>> idsOfUser;
  // The first description stored for an id stays until the whole cache is cleared, and is shared
  // by every user; so every id in a list has one.
  std::unordered_map<uint32_t, std::unique_ptr<TableReplicaDesc>> descOfId;
};

}  // namespace vekt::fs
