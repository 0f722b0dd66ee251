/*
 * Prepares and accounts for reads that lend out page memory. A direct read gets private pages for
 * its range, and their iovecs are later cut to the bytes that arrived. A cached read collects held
 * pages through repeated Take calls, with TookDirect as a last step where the cache cannot serve
 * the rest. Finish then settles ownership: the pages stay with the caller for a positive count and
 * are given back otherwise.
 */
#include "file/handle/page_lists.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "file/handle/page_reader.h"
#include "file/handle/stream_core.h"
#include "file/inode/file_attr.h"
#include "trace/trace.h"

namespace vekt::fs {

// `*count` must be set by the caller, as the loop indexes both arrays with it and adds to it.
int AllocDirectPages(const Inode& inode, uint64_t position, uint32_t length, iovec* iov,
                     Page** bufList, size_t* count) {
  // A local server may write the pages of a file that is never compressed.
  const bool preferShm = !inode.attr(&VekClntFileAttr::canCompress);
  for (uint64_t off = position, remaining = length; remaining > 0; ++*count) {
    auto page = std::make_unique<Page>();
    page->AllocBuffer(preferShm);
    if (page->base == nullptr) {
      VEKT_TRACE(LibHdfsApiSupport, Debug,
                 "preadvll: Unable to allocate page for %u.%u.%u, off %lu, length %u",
                 VEKT_FID(inode.primaryFid()), off, length);
      return ENOMEM;
    }
    // Position 8000 and length 1000 give pieces of 192 and 808 bytes.
    const uint64_t n = std::min<uint64_t>(BlockSize - off % BlockSize, remaining);
    iov[*count] = {page->base, n};
    bufList[*count] = page.release();
    off += n;
    remaining -= n;
  }
  return 0;
}

void TrimToData(std::span<iovec> iov, size_t bytes) {
  for (iovec& entry : iov) {
    entry.iov_len = std::min(entry.iov_len, bytes);
    bytes -= entry.iov_len;
  }
}

void CachedPageList::Take(PageReader& reader, Page* page) {
  const Fid& fid = reader.stream().inode().primaryFid();
  const uint64_t pageIndex = next_ / BlockSize;
  VEKT_TRACE(LibHdfsApiSupport, Debug, "Read on file %llu.%llu.%llu for page %llu", VEKT_FID(fid),
             pageIndex);
  // Set first so that each early return ends the read; a page used up to its boundary clears it
  // again.
  done_ = true;
  if (page == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "Could not fetch page %llu of file %llu.%llu.%llu\n",
               pageIndex, VEKT_FID(fid));
    // Nothing fetched is no end of file.
    if (bytesRead_ == 0) bytesRead_ = -EIO;
    return;
  }
  if (page->error != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err,
               "Read on file %llu.%llu.%llu for page %llu failed with error %lld", VEKT_FID(fid),
               pageIndex, page->error);
    // Overwrites the bytes of earlier pages, so Finish gives those back too.
    bytesRead_ = -page->error;
    return reader.dropPage(&page);
  }
  // Signed, since the file may end before next_ within this page: 100 valid bytes and an offset of
  // 200 give -100, the end of the file.
  const int64_t available =
      static_cast<int64_t>(page->validLen) - static_cast<int64_t>(next_ % BlockSize);
  if (available <= 0) return reader.dropPage(&page);
  const auto n = static_cast<uint32_t>(std::min<int64_t>(available, remaining_));
  iov_[count_] = {page->base + next_ % BlockSize, n};
  pageList_[count_++] = page;
  bytesRead_ += static_cast<int>(n);
  remaining_ -= n;
  next_ += n;
  // A page that ends early is the end of the file.
  done_ = next_ % BlockSize != 0;
}

void CachedPageList::TookDirect(int result, int count) {
  done_ = true;
  if (result < 0) {
    bytesRead_ = result;
    return;
  }
  count_ += count;
  bytesRead_ += result;
  remaining_ -= result;
}

int CachedPageList::Finish(PageReader& reader, int* outIovCount) {
  *outIovCount = 0;
  if (bytesRead_ > 0) {
    *outIovCount = static_cast<int>(count_);
  } else {
    reader.dropPages({pageList_, count_}, /*pread=*/false);
  }
  return bytesRead_;
}

}  // namespace vekt::fs
