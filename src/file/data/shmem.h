// The System V segment through which file data reaches a server on this host without a copy.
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

// A pool of 8 KiB pages, with an area at its top that is left to the LargePagePool. Thread-safe
// after Init; without a segment every allocation fails. The free list lies outside the segment,
// where no other process can damage it.
class VEKT_EXPORT Shmem {
 public:
  // Requests name places in the segment by 32-bit offsets, which some servers read as signed.
  static constexpr int kMaxPages = 262143;

  Shmem() = default;
  Shmem(const Shmem&) = delete;
  Shmem& operator=(const Shmem&) = delete;
  ~Shmem();

  // Once. The total includes the large pages' share and is capped at kMaxPages; 0 makes no segment.
  [[nodiscard]] int Init(int numTotalPages, int numRAPages, int largePagePoolPages);

  // Null when there is none.
  uint8_t* AllocPage();
  void FreePage(void* page);

  // The same pages, but only so many at a time.
  uint8_t* AllocRAPage();
  void FreeRAPage(void* page);

  // A whole page for every entry, or for none.
  [[nodiscard]] bool AllocIov(std::span<iovec> iov);
  // Stops at the first entry without a page; clears the others.
  void FreeIov(std::span<iovec> iov);

  bool Contains(const void* address, size_t length = 1) const {
    const uint64_t offset = GetShmOff(address);
    return offset < shmSize_ && length <= shmSize_ - offset;
  }
  bool IovecUsesOnlyShmem(std::span<const iovec> iov) const;

  uint64_t GetShmOff(const void* address) const {
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base_);
  }
  int GetPageIndex(const void* page) const { return static_cast<int>(GetShmOff(page) / BlockSize); }

  int GetShmid() const { return shmid_; }
  uint8_t* GetShmBase() const { return base_; }
  uint64_t GetShmSize() const { return shmSize_; }
  uint8_t* GetLargePagePoolBase() const { return base_ + numTotalPages_ * BlockSize; }
  int TotalPages() const { return numTotalPages_; }  // Without the large pages' share.
  int GetNumRAPages() const { return numRAPages_; }
  int GetNumAvailRAPages() const;
  int GetNumAvailPages() const;

  // Pages that a server may still write, kept from every later use. They are counted so that a
  // check of what the process holds can tell them from pages that were never given back.
  void CountLostPages(size_t count) { lostPages_.fetch_add(count, std::memory_order_relaxed); }
  uint64_t GetNumLostPages() const { return lostPages_.load(std::memory_order_relaxed); }

 private:
  int CreateSegment(uint64_t size);
  uint8_t* Pop();

  int shmid_ = -1;
  uint8_t* base_ = nullptr;
  uint64_t shmSize_ = 0;
  int numTotalPages_ = 0;
  int numRAPages_ = 0;

  mutable std::mutex mtx_;  // Guards the two below.
  std::vector<void*> avail_;
  int availRAPages_ = 0;
  std::atomic<uint64_t> lostPages_{0};
};

// The process's segment.
VEKT_EXPORT Shmem& shmem();

// The group of the server daemons, which may attach the segment; 0 if none is configured.
uint32_t GetVektGid();

}  // namespace vekt::fs
