/*
 * Keeps the pending calls in a hash table whose chains run through the work areas themselves, so
 * saving a call allocates nothing unless the table has to grow.
 */
#include "rpc/binding/call_table.h"

#include <algorithm>
#include <utility>

#include "rpc/binding/work_area.h"

namespace vekt::fs {

void CallTable::SaveCallWA(RpcWorkArea* wa) {
  // Doubling from 16 keeps the size a power of two, which BucketOf's mask needs. The calls are
  // collected first, because assign drops the chain heads.
  if (count_ == buckets_.size()) {
    const std::vector<RpcWorkArea*> calls = Calls();
    buckets_.assign(std::max<size_t>(2 * count_, 16), nullptr);
    for (RpcWorkArea* call : calls) Link(call);
  }
  Link(wa);
  ++count_;
}

void CallTable::Link(RpcWorkArea* wa) {
  wa->callNext_ = std::exchange(buckets_[BucketOf(wa->callId)], wa);
}

RpcWorkArea* CallTable::Find(uint32_t callId) const {
  // Before the first save there are no buckets to index.
  if (count_ == 0) return nullptr;
  RpcWorkArea* wa = buckets_[BucketOf(callId)];
  while (wa != nullptr && wa->callId != callId) wa = wa->callNext_;
  return wa;
}

void CallTable::Remove(RpcWorkArea* wa) {
  if (count_ == 0) return;
  RpcWorkArea** link = &buckets_[BucketOf(wa->callId)];
  while (*link != nullptr && *link != wa) link = &(*link)->callNext_;
  if (*link == nullptr) return;
  *link = wa->callNext_;
  --count_;
}

std::vector<RpcWorkArea*> CallTable::Calls() const {
  std::vector<RpcWorkArea*> calls;
  calls.reserve(count_);
  for (RpcWorkArea* wa : buckets_) {
    for (; wa != nullptr; wa = wa->callNext_) calls.push_back(wa);
  }
  std::ranges::sort(calls, {}, &RpcWorkArea::callId);
  return calls;
}

}  // namespace vekt::fs
