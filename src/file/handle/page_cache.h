// A fixed set of file pages, found by index and reused in the order of their release.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/intrusive_list.h"
#include "cluster/fid.h"
#include "file/data/page.h"
#include "file/data/read_args.h"
#include "vekt/export.h"

namespace vekt::fs {

class PageCache;
struct WaiterWA;

// BlockSize bytes of a file. The mutex of its cache, if it has one, guards every field; a holder
// may read the results of a fill that has ended, and the bytes, without it.
struct VEKT_EXPORT Page {
  enum CacheState { Valid, Invalid, Filling, Erred };

  // How long a page is believed without asking a server.
  static constexpr uint64_t kLifetimeSeconds = 3;

  Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  ~Page();

  // Once. Falls back to the heap when the shared-memory pool is empty.
  void AllocBuffer(bool preferShm);

  uint64_t offset() const { return pageId * BlockSize; }
  bool isUsable() const;

  uint8_t* base = nullptr;
  bool inShm = false;

  CacheState state = Invalid;
  int32_t ref = 0;
  Fid pageFid;
  uint64_t pageId = 0;

  // The results of the last fill.
  uint32_t validLen = 0;   // Less than a whole page only at the end of the file.
  int error = 0;           // An errno.
  uint64_t version = 0;    // The inode's, from before the read.
  uint64_t fetchTime = 0;  // CoarseMonotonicSeconds.

  WaiterWA* asyncWaiters = nullptr;  // For the end of the current fill.
  ListLink<Page> hashLink;
  ListLink<Page> lruLink;  // Linked exactly while nobody holds the page.
};

// Gives each page the buffer that a read put in place of its own, whose old buffer a server may
// still write and which it never frees: the loss is bounded by the pages of the tries that went
// unanswered. Entry i of the read's iov is `pages[i]`'s buffer.
class VEKT_EXPORT PageBuffers final : public ReplacedPages {
 public:
  // `cache` holds the pages, if any cache does.
  PageBuffers(std::span<Page* const> pages, PageCache* cache) : pages_(pages), cache_(cache) {}

  void Replaced(size_t index, uint8_t* page, bool shared) override;

 private:
  std::span<Page* const> pages_;
  PageCache* cache_;
};

// Has no read policy of its own. Everything but construction needs the lock.
class VEKT_EXPORT PageCache {
 public:
  using Lock = std::unique_lock<std::mutex>;

  // `numPages` is at least 1.
  PageCache(size_t numPages, bool preferShm);

  [[nodiscard]] Lock lock() { return Lock(cacheMtx_); }

  size_t numPages() const { return pages_.size(); }
  size_t availPages() const { return lru_.size(); }
  bool isEmpty() const { return lru_.empty(); }
  bool CanAllocPages(uint64_t position, size_t length) const {
    return availPages() >= BlocksTouched(position, length);
  }

  // Whether the page is one of this cache's, rather than one of a direct read. No lock needed.
  bool Owns(const Page* page) const {
    const auto at = reinterpret_cast<uintptr_t>(page);
    const auto first = reinterpret_cast<uintptr_t>(pages_.data());
    return at >= first && at < first + pages_.size() * sizeof(Page);
  }

  // Never an Invalid page; there is at most one other for each file and index.
  Page* lookup(const Fid& file, uint64_t pageId);

  void Hold(Page* page);
  // A reader is done with the page, which is reused first.
  void Release(Page* page) { Unhold(page, /*reuseFirst=*/true); }
  // Nobody has read the page yet, so it is reused last.
  void ReleaseUnread(Page* page) { Unhold(page, /*reuseFirst=*/false); }

  // Takes free pages, held and Filling, for as many indexes from `firstId` on as `pages` has room
  // for, and returns the part of it that was filled. Older pages of those indexes become Invalid.
  std::span<Page*> AllocatePages(const Fid& file, uint64_t firstId, std::span<Page*> pages);
  // The same, once there are enough free pages or all are free.
  std::span<Page*> allocatePages(Lock& lock, const Fid& file, uint64_t firstId,
                                 std::span<Page*> pages);

  // Leaves held pages alone. Both indexes are included.
  void invalidateRange(const Fid& file, uint64_t firstId, uint64_t lastId);

  // The caller holds the page.
  void waitOnFillingState(Lock& lock, const Page& page);
  // After the states of one fill's pages have been set.
  void signalWaitersOnFilling(std::span<Page* const> pages);

  // Asynchronous waiters for free pages. Any page that becomes free wakes them all.
  WaiterWA** GetWaitersPtr() { return &pagesWaiters_; }

 private:
  using Chain = IntrusiveList<Page, &Page::hashLink>;

  Chain& ChainOf(uint64_t pageId) { return hTable_[pageId % hTable_.size()]; }
  void Unhold(Page* page, bool reuseFirst);

  std::mutex cacheMtx_;
  std::condition_variable cacheCond_;  // A page has become free.
  std::condition_variable fillCond_;   // A fill has ended.
  std::vector<Page> pages_;
  std::vector<Chain> hTable_;
  IntrusiveList<Page, &Page::lruLink> lru_;  // The first is reused next.
  WaiterWA* pagesWaiters_ = nullptr;
};

}  // namespace vekt::fs
