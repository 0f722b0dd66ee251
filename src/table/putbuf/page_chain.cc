/*
 * Copies a request's bytes into a run of equal-sized pages and checksums stretches of them.
 * AllocSpace picks the page size and takes the pages, AddBytesAcrossPages does the writes that the
 * inline AddBytes cannot finish in the current page, Cut trims the chain to what was written, and
 * Reset gives everything back. ComputeCRC needs no chain, only an iovec array.
 */
#include "table/putbuf/page_chain.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/check.h"
#include "file/data/regular_pages.h"
#include "trace/trace.h"
#include "trace/xor_crc32.h"

namespace vekt::fs {

PageChain::Sizing PageChain::SizeFor(uint64_t bytes, uint32_t pageSize) {
  uint64_t pages = (bytes + pageSize - 1) / pageSize;
  // For example, 8193 bytes need 2 pages of 8 KiB. 2^33 bytes would need 2^20 of them, which is
  // not below the limit, so the size doubles to 16 KiB and 2^19 pages do.
  while (pages >= kMaxPages) {
    pageSize *= 2;
    pages = (bytes + pageSize - 1) / pageSize;
  }
  return {static_cast<uint32_t>(pages), pageSize};
}

void PageChain::AllocSpace(uint64_t bytes) {
  VEKT_CHECK(nsiov_ == 0 && bytesCopied_ == 0);
  const Sizing sizing = SizeFor(bytes);
  pageSize_ = sizing.pageSize;
  nsiov_ = static_cast<int>(sizing.pages);
  if (sizing.pages <= 1) {
    onePage_ = {};
    sendIov_ = &onePage_;
  } else {
    manyPages_ = std::make_unique<iovec[]>(sizing.pages);
    sendIov_ = manyPages_.get();
  }
  const std::span<iovec> pages(sendIov_, sizing.pages);
  // FreePages makes this same test to choose between the pool and free, so pageSize_ must not
  // change while the chain holds pages.
  if (pageSize_ == kPageSize) {
    AllocRegIov(pages);
  } else {
    // Only blocks of 8 GiB and more come here.
    for (iovec& page : pages) page = {std::malloc(pageSize_), pageSize_};
  }
  bytesAlloced_ = uint64_t{sizing.pages} * pageSize_;
  currentIov_ = 0;
  currentOffset_ = 0;
  overflowed_ = false;
  VEKT_TRACE(Client, Debug,
             "--IovBuffer AllocSpace required space=%lld, bytesAlloced_=%lld, nsiov_ = %lld, "
             "currentIov_ = %lld, pageSize = %lld",
             bytes, bytesAlloced_, nsiov_, currentIov_, pageSize_);
}

int PageChain::AddBytesAcrossPages(const void* input, uint64_t len) {
  if (len == 0) return 0;
  // Once a piece has been refused, later ones are refused too, even if they would fit; otherwise a
  // row could go on after a gap.
  if (overflowed_ || len > bytesAlloced_ - bytesCopied_) {
    overflowed_ = true;
    return E2BIG;
  }
  const auto* bytes = static_cast<const uint8_t*>(input);
  uint64_t rest = len;
  while (rest > 0) {
    iovec& page = sendIov_[currentIov_];
    // The step to the next page waits until there are bytes for it, so filling the last page
    // exactly does not move the index past the end.
    if (currentOffset_ == page.iov_len) {
      ++currentIov_;  // Within capacity, so there is a next page.
      currentOffset_ = 0;
      continue;
    }
    const uint64_t piece = std::min<uint64_t>(rest, page.iov_len - currentOffset_);
    std::memcpy(static_cast<uint8_t*>(page.iov_base) + currentOffset_, bytes, piece);
    currentOffset_ += piece;
    bytes += piece;
    rest -= piece;
  }
  bytesCopied_ += len;
  return 0;
}

void PageChain::FreePages(int from, int to) {
  const std::span<iovec> pages(sendIov_ + from, static_cast<size_t>(to - from));
  if (pageSize_ == kPageSize) {
    FreeRegIov(pages);
  } else {
    for (iovec& page : pages) {
      std::free(page.iov_base);
      page = {nullptr, 0};
    }
  }
}

void PageChain::FreeIovs(int from) {
  if (from >= nsiov_ || nsiov_ == 0) return;
  FreePages(from, nsiov_);
  nsiov_ = from;
}

void PageChain::Cut() {
  if (nsiov_ == 0) return;
  // If nothing was written, page 0 stays, with length 0.
  sendIov_[currentIov_].iov_len = currentOffset_;
  FreeIovs(currentIov_ + 1);
}

void PageChain::Reset() {
  // Must come first: it needs the descriptors and the page size that the lines below clear.
  FreeIovs(0);
  sendIov_ = nullptr;
  manyPages_.reset();
  currentIov_ = 0;
  currentOffset_ = 0;
  bytesCopied_ = 0;
  bytesAlloced_ = 0;
  pageSize_ = kPageSize;
  overflowed_ = false;
}

uint32_t PageChain::Checksum(Position start, Position end) const {
  return ComputeCRC(start.iov, start.off, end.iov, end.off, sendIov_, nsiov_);
}

uint32_t ComputeCRC(int startIov, uint64_t startOff, int endIov, uint64_t endOff, const iovec* iovs,
                    int niov) {
  if (startIov == endIov && startOff == endOff) return 0;  // Also on a chain without pages.
  VEKT_CHECK(iovs != nullptr);
  VEKT_CHECK(startIov <= endIov && endIov < niov);
  VEKT_CHECK(startOff <= iovs[startIov].iov_len && endOff <= iovs[endIov].iov_len);
  const auto* first = static_cast<const uint8_t*>(iovs[startIov].iov_base);
  if (startIov == endIov) {
    VEKT_CHECK(startOff <= endOff);
    return XorCrc32::Of(first + startOff, endOff - startOff, 0);
  }
  uint64_t lane = iovs[startIov].iov_len - startOff;
  uint32_t crc = XorCrc32::Of(first + startOff, lane, 0);
  for (int i = startIov + 1; i < endIov; ++i) {
    // `lane` is the number of bytes of the range before this piece. Starting at offset 8190 of an
    // 8192-byte page, the first piece has 2 bytes, so the next page is summed at lane 2 and the
    // one after it at 8194.
    crc ^= XorCrc32::Of(iovs[i].iov_base, iovs[i].iov_len, lane);
    lane += iovs[i].iov_len;
  }
  return crc ^ XorCrc32::Of(iovs[endIov].iov_base, endOff, lane);
}

}  // namespace vekt::fs
