#include "file/data/large_page_pool.h"

#include <cerrno>

#include "base/no_destructor.h"
#include "file/data/shmem.h"

namespace vekt::fs {

void LargePagePool::Init(const Shmem& segment) {
  poolBase_ = reinterpret_cast<uintptr_t>(segment.GetLargePagePoolBase());
  poolSize_ = (segment.GetShmSize() - segment.TotalPages() * BlockSize) / kPageSize * kPageSize;
  const std::lock_guard lock(poolLock_);
  for (uint64_t offset = 0; offset < poolSize_; offset += kPageSize) {
    avail_.push_back(poolBase_ + offset);
  }
}

void LargePagePool::BulkAlloc(int reqPages, uint64_t* pageArray, int* numRespPages,
                              CallbackFunc* cb, void* cbArg) {
  int err = ENOMEM;
  if (const std::lock_guard lock(poolLock_); !avail_.empty()) {
    int granted = 0;
    for (; granted < reqPages && !avail_.empty(); ++granted) {
      pageArray[granted] = avail_.back();
      avail_.pop_back();
    }
    *numRespPages = granted;
    err = 0;
  }
  cb(cbArg, err);
}

void LargePagePool::BulkFree(int numPages, const uint64_t* pageArray) {
  if (numPages < 1) return;
  const std::lock_guard lock(poolLock_);
  avail_.insert(avail_.end(), pageArray, pageArray + numPages);
}

LargePagePool& largePagePool() {
  static NoDestructor<LargePagePool> pool;
  return *pool;
}

}  // namespace vekt::fs
