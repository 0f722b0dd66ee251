// Pages of 128 KiB at the top of the shared-memory segment, handed out in bulk to embedders.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/callback.h"
#include "base/spin_lock.h"
#include "vekt/export.h"

namespace vekt::fs {

class Shmem;

// Pages travel as addresses in integers. Thread-safe after Init.
class VEKT_EXPORT LargePagePool {
 public:
  static constexpr uint64_t kPageSize = 131072;

  // Once. Takes all whole large pages that `segment` has left above its page area.
  void Init(const Shmem& segment);

  // Grants up to `reqPages` and calls back, before it returns, with 0 or, if none is free, ENOMEM.
  void BulkAlloc(int reqPages, uint64_t* pageArray, int* numRespPages, CallbackFunc* cb,
                 void* cbArg);
  // Takes pages back. An address that is not the start of a page of the pool, or a page that is
  // free already, is ignored (and traced): it must never be handed out.
  void BulkFree(int numPages, const uint64_t* pageArray);

  // Whether `address` is the start of a page that is handed out.
  bool IsHeld(uint64_t address) const;

  void GetInfo(uint64_t* base, uint64_t* size) const {
    *base = poolBase_;
    *size = poolSize_;
  }

 private:
  uint64_t poolBase_ = 0;
  uint64_t poolSize_ = 0;

  // The page of an address, or -1.
  int64_t PageOf(uint64_t address) const;

  // Held for a few loads and stores: nothing under it allocates, traces or blocks (avail_ has room
  // for every page from Init on).
  mutable SpinLock poolLock_;
  std::vector<uint64_t> avail_;  // Guarded by poolLock_, as is the next.
  std::vector<bool> isFree_;     // One per page.
};

// The process's pool.
VEKT_EXPORT LargePagePool& largePagePool();

}  // namespace vekt::fs
