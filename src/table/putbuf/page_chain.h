// The pages that a request's row bytes are written into, once, and then sent as they lie: the
// row block of a put buffer's request and of a conditional update. Rows run over page boundaries
// freely; after Cut every page is full but the last.
//
// One thread at a time: the flusher that owns the buffer, or the caller of an update.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace vekt::fs {

class PageChain {
 public:
  static constexpr uint32_t kPageSize = 8192;
  // A chain has fewer pages than this; larger blocks get larger pages.
  static constexpr uint64_t kMaxPages = uint64_t{1} << 20;

  struct Sizing {
    uint32_t pages = 0;
    uint32_t pageSize = kPageSize;
  };
  // The pages for `bytes`: 8 KiB ones, their size doubling while there would be 2^20 or more.
  static Sizing SizeFor(uint64_t bytes, uint32_t pageSize = kPageSize);

  // Where the next byte goes: page `iov`, `off` bytes in. A page filled exactly stays current.
  struct Position {
    int iov = 0;
    uint64_t off = 0;
  };

  PageChain() = default;
  PageChain(const PageChain&) = delete;
  PageChain& operator=(const PageChain&) = delete;
  ~PageChain() { Reset(); }

  // Takes pages for `bytes` on an empty chain. 8 KiB pages come from the page pool.
  void AllocSpace(uint64_t bytes);
  // Appends at the write position. E2BIG when the bytes would pass the pages: nothing is written
  // and the chain remembers it (overflowed), for callers that write through a sink without result.
  [[nodiscard]] int AddBytes(const void* input, uint64_t len) {
    // Most pieces fit the current page: one copy, no walk.
    if (len != 0 && !overflowed_ && currentIov_ < nsiov_ &&
        len <= sendIov_[currentIov_].iov_len - currentOffset_) {
      CopySmallOrLarge(static_cast<uint8_t*>(sendIov_[currentIov_].iov_base) + currentOffset_,
                       static_cast<const uint8_t*>(input), len);
      currentOffset_ += len;
      bytesCopied_ += len;
      return 0;
    }
    return AddBytesAcrossPages(input, len);
  }
  // The sink shape of the row encoder; its argument is the chain.
  static void CopyBytes(void* chain, const char* input, size_t len) {
    // A failure shows as overflowed(), which the writer of the row checks.
    (void)static_cast<PageChain*>(chain)->AddBytes(input, len);
  }

  // Gives the pages from `from` on back; the descriptors stay.
  void FreeIovs(int from);
  // The last used page is cut to its bytes, and the pages after it go.
  void Cut();
  // Back to empty, with 8 KiB pages.
  void Reset();

  Position position() const { return {currentIov_, currentOffset_}; }
  // The checksum of the bytes between two positions.
  uint32_t Checksum(Position start, Position end) const;

  std::span<const iovec> iovs() const { return {sendIov_, static_cast<size_t>(nsiov_)}; }
  iovec* sendIov() { return sendIov_; }
  int nsiov() const { return nsiov_; }
  uint32_t pageSize() const { return pageSize_; }
  uint64_t bytesCopied() const { return bytesCopied_; }
  // The counter that the encoder reads a row's positions from.
  size_t* bytesCopiedCounter() { return &bytesCopied_; }
  uint64_t bytesAlloced() const { return bytesAlloced_; }
  bool overflowed() const { return overflowed_; }

 private:
  // Most pieces that the row encoder hands over are a few bytes (a header, a width, a time): those
  // of up to 16 bytes are copied in place, as two loads and two stores that may overlap, rather
  // than by a call; longer ones by memcpy.
  static void CopySmallOrLarge(uint8_t* to, const uint8_t* from, uint64_t len) {
    if (len > 16) {
      std::memcpy(to, from, len);
    } else if (len >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + len - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + len - 8, &tail, 8);
    } else if (len >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + len - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + len - 4, &tail, 4);
    } else {
      // One to three bytes: the first, the middle and the last, which may be the same.
      const uint8_t first = from[0], middle = from[len / 2], last = from[len - 1];
      to[0] = first;
      to[len / 2] = middle;
      to[len - 1] = last;
    }
  }

  void FreePages(int from, int to);
  [[nodiscard]] int AddBytesAcrossPages(const void* input, uint64_t len);

  // The descriptors: `onePage_` for a chain of one page, the size of most flushes, so that they
  // allocate none; otherwise `manyPages_`.
  iovec* sendIov_ = nullptr;
  iovec onePage_{};
  std::unique_ptr<iovec[]> manyPages_;
  int nsiov_ = 0;
  int currentIov_ = 0;
  uint64_t currentOffset_ = 0;
  size_t bytesCopied_ = 0;
  uint64_t bytesAlloced_ = 0;
  uint32_t pageSize_ = kPageSize;
  bool overflowed_ = false;
};

// The name the update-and-get path knows the chain by.
using IovBuffer = PageChain;

// The row checksum of the bytes from `startOff` in `iovs[startIov]` up to, not including,
// `endOff` in `iovs[endIov]`. The positions must lie inside the array.
uint32_t ComputeCRC(int startIov, uint64_t startOff, int endIov, uint64_t endOff, const iovec* iovs,
                    int niov);

}  // namespace vekt::fs
