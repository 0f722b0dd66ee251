// 8 KiB pages from the heap, for data that needs no place in the shared-memory segment or finds
// none.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "file/data/page.h"
#include "vekt/export.h"

namespace vekt::fs {

// Never runs out. Keeps returned pages while no more than kMaxKept exist. Thread-safe.
class VEKT_EXPORT RegularPagePool {
 public:
  static constexpr int64_t kMaxKept = 8192;

  RegularPagePool() = default;
  RegularPagePool(const RegularPagePool&) = delete;
  RegularPagePool& operator=(const RegularPagePool&) = delete;
  ~RegularPagePool();

  // All or nothing: out of memory, throws std::bad_alloc with no page taken.
  void Alloc(std::span<iovec> iov);
  // Skips the entries without a page; clears the others. Throws nothing, as it runs in
  // destructors and on failing paths: a page that there is no memory to keep is deleted.
  void Free(std::span<iovec> iov) noexcept;

  // Whether so many more pages would stay within the budget. Reserves nothing.
  bool CanAlloc(int numPages) const;
  void set_maxCachedPages(uint64_t pages) { maxCachedPages_ = pages; }
  uint64_t maxCachedPages() const { return maxCachedPages_; }

  int64_t PagesInUse() const;

 private:
  // Lists `page` as available, with the lock held; false without the memory for it.
  bool Keep(void* page) noexcept;

  std::atomic<uint64_t> maxCachedPages_ = 1 << 20;

  mutable std::mutex availMtx_;  // Guards the two below.
  std::vector<void*> avail_;
  int64_t allocCount_ = 0;  // Kept or in use.
};

// The process's pool, and shorthands for it.
VEKT_EXPORT RegularPagePool& regularPages();

inline void AllocRegIov(std::span<iovec> iov) { regularPages().Alloc(iov); }
inline void FreeRegIov(std::span<iovec> iov) noexcept { regularPages().Free(iov); }
inline bool CanAllocCachedPages(int numPages) { return regularPages().CanAlloc(numPages); }

inline void ResetRegIov(std::span<iovec> iov) {
  for (iovec& entry : iov) entry.iov_len = BlockSize;
}

inline uint8_t* AllocOnePage() {
  iovec page;
  AllocRegIov({&page, 1});
  return static_cast<uint8_t*>(page.iov_base);
}

inline void FreeOnePage(void* page) {
  iovec entry = {page, BlockSize};
  FreeRegIov({&entry, 1});
}

}  // namespace vekt::fs
