#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "cluster/zivu/zivu_list.h"

namespace vekt::fs {

struct ZivuSlot {
  RpcBinding* binding = nullptr;  // Owned by the RPC layer, which never frees it.
  uint32_t zivuIndex = 0;         // Shared by the slots of one node.
  // On the scale of CoarseMonotonicMillis, these two.
  uint64_t zivuInvalidTime = 0;  // When the node last failed; 0: never.
  uint64_t refusedAt = 0;        // When the node last said it is not the master; 0: never.

  // A node that failed is passed over for two minutes.
  bool usable(uint64_t nowMillis) const {
    return zivuInvalidTime == 0 || nowMillis - zivuInvalidTime >= 120'000;
  }
};

// The bindings to a cluster's ZIVU nodes in the order they are tried, with one cursor for ordinary
// requests and one for those that need the master. Thread-safe; never blocks.
class ZivuTable {
 public:
  struct State {
    std::vector<ZivuSlot> slots;  // At most ZivuTabSz.
    int curZivu = 0;
    int masterZivuIdx = -1;  // Unknown until a request needs the master.
  };

  State Snapshot() const;
  size_t size() const;

  // Null when the table is empty.
  RpcBinding* Current(bool needsMaster);

  // Counts a try and moves a cursor off `failed`, unless another thread already has: to the next
  // node that has not failed lately, or, if every other one has, to the one that failed longest
  // ago. `invalidate` says that `failed` could not be reached, else it refused to be the master.
  // False once `numTries` has been round the table twice, unless the move is to a node that has
  // neither failed nor refused lately in the same way.
  bool MoveOn(const RpcBinding* failed, int* numTries, bool moveMaster, bool invalidate);

  // The node behind `binding` has replied: it is no longer passed over.
  void Answered(const RpcBinding* binding);

  // Starts over with `slots`, shuffled if that is configured.
  void Reset(std::vector<ZivuSlot> slots);

  // Puts the slots of these bindings behind all others.
  void MoveToBack(std::span<RpcBinding* const> bindings);

  // False if the table is full. The cursors start over.
  bool Append(RpcBinding* binding, uint32_t zivuIndex);
  uint32_t NextZivuIndex() const;

  // Replaces the table by `list`, whose endpoint i is reached by `bindings[i]`. The nodes that the
  // cursor has already passed go behind the fresh ones, and lose `isValid` in `list`.
  void Install(ZivuList* list, std::span<RpcBinding* const> bindings);

 private:
  int& Cursor(bool master);

  mutable std::mutex zivuMtx_;
  State state_;  // Guarded by zivuMtx_.
};

}  // namespace vekt::fs
