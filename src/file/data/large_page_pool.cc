#include "file/data/large_page_pool.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/no_destructor.h"
#include "file/data/shmem.h"
#include "trace/trace.h"

namespace vekt::fs {

void LargePagePool::Init(const Shmem& segment) {
  poolBase_ = reinterpret_cast<uintptr_t>(segment.GetLargePagePoolBase());
  poolSize_ = (segment.GetShmSize() - segment.TotalPages() * BlockSize) / kPageSize * kPageSize;
  std::vector<uint64_t> avail;
  for (uint64_t offset = 0; offset < poolSize_; offset += kPageSize) {
    avail.push_back(poolBase_ + offset);
  }
  std::vector<bool> isFree(poolSize_ / kPageSize, true);
  const std::lock_guard lock(poolLock_);
  avail_.swap(avail);
  isFree_.swap(isFree);
}

void LargePagePool::BulkAlloc(int reqPages, uint64_t* pageArray, int* numRespPages,
                              CallbackFunc* cb, void* cbArg) {
  int err = ENOMEM;
  if (const std::lock_guard lock(poolLock_); !avail_.empty()) {
    int granted = 0;
    for (; granted < reqPages && !avail_.empty(); ++granted) {
      pageArray[granted] = avail_.back();
      isFree_[(avail_.back() - poolBase_) / kPageSize] = false;
      avail_.pop_back();
    }
    *numRespPages = granted;
    err = 0;
  }
  cb(cbArg, err);
}

void LargePagePool::BulkFree(int numPages, const uint64_t* pageArray) {
  if (numPages < 1) return;
  int refused = 0;
  uint64_t firstRefused = 0;
  {
    const std::lock_guard lock(poolLock_);
    for (int i = 0; i < numPages; ++i) {
      const uint64_t address = pageArray[i];
      const int64_t page = PageOf(address);
      if (page < 0 || isFree_[page]) {
        if (refused++ == 0) firstRefused = address;
        continue;
      }
      isFree_[page] = true;
      avail_.push_back(address);
    }
  }
  if (refused == 0) return;
  VEKT_TRACE(Client, Err, "FreeSharedMemPages: 0x%llx is no page held of pool 0x%llx size %llu",
             firstRefused, poolBase_, poolSize_);
  if (refused > 1) {
    VEKT_TRACE(Client, Err, "FreeSharedMemPages: %lld more addresses of no page held", refused - 1);
  }
}

bool LargePagePool::IsHeld(uint64_t address) const {
  const std::lock_guard lock(poolLock_);
  const int64_t page = PageOf(address);
  return page >= 0 && !isFree_[page];
}

int64_t LargePagePool::PageOf(uint64_t address) const {
  if (address < poolBase_ || address - poolBase_ >= poolSize_) return -1;
  const uint64_t offset = address - poolBase_;
  if (offset % kPageSize != 0) return -1;
  return static_cast<int64_t>(offset / kPageSize);
}

LargePagePool& largePagePool() {
  static NoDestructor<LargePagePool> pool;
  return *pool;
}

}  // namespace vekt::fs
