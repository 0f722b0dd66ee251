#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vekt::fs {

struct RpcWorkArea;

// The calls of one binding that have no reply yet, by call id. The ids are consecutive, so every
// operation on one call takes constant time. RPC thread only.
class CallTable {
 public:
  void SaveCallWA(RpcWorkArea* wa);

  // Null when there is no such call.
  RpcWorkArea* Find(uint32_t callId) const;

  // Does nothing for a call that is not in the table.
  void Remove(RpcWorkArea* wa);

  // Every call, oldest first.
  std::vector<RpcWorkArea*> Calls() const;

 private:
  void Link(RpcWorkArea* wa);
  size_t BucketOf(uint32_t callId) const { return callId & (buckets_.size() - 1); }

  std::vector<RpcWorkArea*> buckets_;  // A power of two, and at least `count_`.
  size_t count_ = 0;
};

}  // namespace vekt::fs
