// The pages that one operation holds.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <vector>

#include "file/data/page.h"

namespace vekt::fs {

// Gives its pages back to the process's pools when it goes. Keeps its list, so a batch that is used
// again allocates nothing. One thread at a time.
class PageBatch {
 public:
  PageBatch() = default;
  PageBatch(const PageBatch&) = delete;
  PageBatch& operator=(const PageBatch&) = delete;
  ~PageBatch() { Release(); }

  // Each grows the batch to at least `count` pages.

  // From the segment, or not at all.
  [[nodiscard]] bool ReserveShared(size_t count);
  void ReserveRegular(size_t count);
  // From the segment while that keeps the whole batch there.
  void Reserve(size_t count) {
    if (!ReserveShared(count)) ReserveRegular(count);
  }

  // Gives back all but the first `keep`.
  void Release(size_t keep = 0);
  // The same, but pages of the segment are lost for good: a server may still be using them.
  void Abandon();

  size_t size() const { return pages_.size(); }
  bool shared() const { return numShared_ == pages_.size(); }
  uint8_t* operator[](size_t index) const { return static_cast<uint8_t*>(pages_[index].iov_base); }
  std::span<const iovec> pages() const { return pages_; }

 private:
  std::vector<iovec> pages_;
  size_t numShared_ = 0;  // They come first.
};

}  // namespace vekt::fs
