#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/intrusive_list.h"
#include "base/slab.h"
#include "base/wa_debug_info.h"

namespace vekt::fs {

class CWASlab;

// What every pooled work area begins with. The debug dump reads the two public members while their
// owner runs. Derive from it through PooledWA.
class WorkAreaHeader {
 public:
  WADebugInfo dbgInfo;                 // The dump lists a work area once this has been recorded.
  std::atomic<void*> cbarg = nullptr;  // The argument of the caller's completion.

  // The pool that handed it out; null if it came from the heap.
  CWASlab* origin() const { return origin_; }

 private:
  friend class CWASlab;

  CWASlab* origin_ = nullptr;
  ListLink<WorkAreaHeader> poolLink_;  // On its pool's list of those in use, or of the free ones.
};

// The pool of one type of work area. It knows those in use and keeps a limited number of released
// ones, but leaves constructing and destroying to PooledWA, which knows the type, and so outside
// its lock. Thread-safe.
class CWASlab final : public BaseSlab {
 public:
  explicit CWASlab(std::string_view name) : BaseSlab(name, 0) {}

  // The work area released last, now in use again and as it was left; null if none is kept.
  WorkAreaHeader* Reuse();

  // Counts a newly constructed work area of `size` bytes as in use.
  void Adopt(WorkAreaHeader* wa, int size);

  // Ends its use. False if the pool does not keep it, and the caller is to destroy it.
  [[nodiscard]] bool Release(WorkAreaHeader* wa);

  // How many released work areas to keep; 0 at first. Lowering it destroys nothing.
  void SetMaxFreeCount(uint16_t count);

  struct Counts {
    size_t active;
    size_t avail;
    uint64_t totalAllocCnt;
    uint16_t maxFreeCount;
  };
  Counts counts() const;

  // The work areas in use that have a recorded position, oldest first.
  void FillThreadInfos(google::protobuf::RepeatedPtrField<ThreadInfo>* tlist) override;

  // The kept work areas are bounded by the limit and stay.
  void Shrink() override {}

 private:
  using List = IntrusiveList<WorkAreaHeader, &WorkAreaHeader::poolLink_>;

  mutable std::mutex lock_;  // Guards all below, and the object size.
  List active_;
  List avail_;
  uint64_t totalAllocCnt_ = 0;
  uint16_t maxFreeCount_ = 0;
};

}  // namespace vekt::fs
