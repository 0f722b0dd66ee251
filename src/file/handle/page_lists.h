// Reads that hand out pages rather than copy: what their blocking and asynchronous drivers share.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "vekt/export.h"

namespace vekt::fs {

class Inode;
class PageReader;
struct Page;

// Pages of no cache for `length` bytes at `position`, one per 8 KiB of the file that the range
// touches, each iovec from the start of its page. 0, or ENOMEM with the pages made so far in
// `bufList`, counted in `*count` either way.
VEKT_EXPORT int AllocDirectPages(const Inode& inode, uint64_t position, uint32_t length, iovec* iov,
                                 Page** bufList, size_t* count);

// Cuts the iovecs to `bytes`; those after the data keep their pages, with length 0.
VEKT_EXPORT void TrimToData(std::span<iovec> iov, size_t bytes);

// A vectored read through the page cache, which takes the cache's pages one at a time in file
// order and hands each out with a hold. Its driver asks the cache for the page of next(), with
// room for the rest up to last(), and hands over what it got; where the cache could never serve
// the rest while this read holds its pages (held()), the driver reads the rest into pages of its
// own, at iovAt() and pagesAt(), and reports that. One thread at a time.
class VEKT_EXPORT CachedPageList {
 public:
  CachedPageList(uint64_t position, uint32_t length, iovec* iov, Page** pageList)
      : next_(position),
        last_(position + length - 1),
        remaining_(length),
        iov_(iov),
        pageList_(pageList) {}

  bool done() const { return done_ || remaining_ == 0; }
  uint64_t next() const { return next_; }
  uint64_t last() const { return last_; }
  uint32_t remaining() const { return remaining_; }
  size_t held() const { return count_; }
  iovec* iovAt() const { return iov_ + count_; }
  Page** pagesAt() const { return pageList_ + count_; }

  // The page of next() with a hold, or null if the cache produced none.
  void Take(PageReader& reader, Page* page);
  // The rest read directly: a byte count or a negated errno, and the pages that it left.
  void TookDirect(int result, int count);

  // Returns the bytes, 0 at the end of the file, or a negated errno; gives the pages back unless
  // the result is positive.
  int Finish(PageReader& reader, int* outIovCount);

 private:
  uint64_t next_;
  const uint64_t last_;
  uint32_t remaining_;
  iovec* const iov_;
  Page** const pageList_;
  size_t count_ = 0;
  int bytesRead_ = 0;  // Or a negated errno.
  bool done_ = false;
};

}  // namespace vekt::fs
