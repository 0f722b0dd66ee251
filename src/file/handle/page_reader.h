// A stream's pages: finding them, filling them and keeping them fresh.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "file/handle/page_cache.h"
#include "vekt/export.h"

namespace vekt::fs {

class CredentialsMsg;
class StreamCore;

// A part of InodePlus. Thread-safe once the cache exists; callers are inside a
// StreamCore::Operation, or are read-ahead.
class VEKT_EXPORT PageReader {
 public:
  static constexpr size_t kMaxFillPages = 64;  // What one request reads.

  // What one request of a fill reads: the leading run of consecutive pages, into their buffers.
  struct FillRun {
    std::array<iovec, kMaxFillPages> iov;
    size_t numPages = 0;
    uint64_t startOff = 0;
    uint32_t readSize = 0;

    uint64_t end() const { return startOff + readSize - 1; }
  };
  static FillRun PlanFill(std::span<Page* const> pages);

  StreamCore& stream() const { return stream_; }

  // Null for a stream without one. All that follows, but invalidation, needs it.
  PageCache* pageCache() const { return pageCache_.get(); }

  // The page of `position`, held. If it is absent, up to `size` bytes from there are read with it,
  // and the page has the `error` of that read. Null if no page is free and `wait` is not set, or if
  // the caller, who holds `held` pages of the cache, would wait for ever.
  Page* getDataIntoCache(uint64_t position, size_t size, bool wait, size_t held = 0);

  // Reads consecutive pages that the cache has just allocated, and releases all but `keep`. Null
  // `creds` mean the stream's user. Blocks.
  void readPages(std::span<Page* const> pages, const Page* keep,
                 const CredentialsMsg* creds = nullptr);

  // Ends a fill, however it was read. `result` is a byte count or a negated errno; `version` is the
  // inode's from before the read. A failed blocking fill leaves its pages Erred, to be read again;
  // an asynchronous one (`failureStays`) leaves them Valid and empty, with the error, which their
  // readers then meet while the pages are fresh. Never blocks.
  void FinishFill(std::span<Page* const> pages, int result, uint64_t version, const Page* keep,
                  bool failureStays = false);
  // Ends the fill of pages that were not read: they become Invalid, and are released.
  void AbandonFill(std::span<Page* const> pages);

  // Whether a page that is not being filled may be handed to a reader. Needs the cache's lock.
  bool IsFresh(const Page& page) const;
  // Whether a held page cannot serve `position`.
  bool outsideCurrentPage(const Page& page, uint64_t position) const;

  // Both positions are included.
  void invalidateCachePages(uint64_t startPos, uint64_t endPos);

  // These skip null entries, and leave all of them null. A page of no cache (one of a direct read)
  // is deleted, one of the cache released, whatever `pread` says.
  void dropPage(Page** page) { dropPages({page, 1}, false); }
  void dropPages(std::span<Page*> pages, bool pread);

  // While nobody else uses the stream.
  void initializeReadCache(size_t numPages);
  void destroyReadCache() { pageCache_.reset(); }

 protected:
  explicit PageReader(StreamCore& stream) : stream_(stream) {}
  ~PageReader() = default;

 private:
  bool IsOverwritten(const Page& page) const;
  // `whole`: the run is all of the pages that were asked for.
  void ReadRun(std::span<Page* const> pages, bool whole, const Page* keep,
               const CredentialsMsg* creds);

  StreamCore& stream_;
  std::unique_ptr<PageCache> pageCache_;
};

}  // namespace vekt::fs
