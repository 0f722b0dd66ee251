/*
 * Keeps a fixed set of pages, found through hash chains and reused from the front of an LRU list.
 * A page is on that list while nobody holds it: Hold takes it off and the last Unhold puts it back
 * and wakes those who wait for pages. AllocatePages hands pages out held and Filling, and whoever
 * fills them sets the state and then calls signalWaitersOnFilling. The cache's lock guards all
 * this and must be held by the caller.
 */
#include "file/handle/page_cache.h"

#include <algorithm>

#include "base/check.h"
#include "base/clock.h"
#include "base/coarse_clock.h"
#include "dispatch/waiter_list.h"
#include "file/data/regular_pages.h"
#include "file/data/shmem.h"
#include "trace/trace.h"

namespace vekt::fs {

Page::~Page() {
  if (inShm) {
    shmem().FreePage(base);
  } else if (base != nullptr) {
    FreeOnePage(base);
  }
}

void Page::AllocBuffer(bool preferShm) {
  if (preferShm) base = shmem().AllocPage();
  // Tells from `base` alone, so `base` must be null on entry. If shared memory has no page to
  // give, an ordinary one is taken.
  inShm = base != nullptr;
  if (!inShm) base = AllocOnePage();
}

void PageBuffers::Replaced(size_t index, uint8_t* page, bool shared) {
  PageCache::Lock lock;
  if (cache_ != nullptr) lock = cache_->lock();
  Page* const owner = pages_[index];
  // The old buffer is not freed here. Buffer and flag change together, as the destructor picks the
  // way to free by the flag.
  owner->base = page;
  owner->inShm = shared;
}

bool Page::isUsable() const { return CoarseMonotonicSeconds() <= fetchTime + kLifetimeSeconds; }

PageCache::PageCache(size_t numPages, bool preferShm) : pages_(numPages), hTable_(numPages) {
  uint64_t pageId = 0;
  for (Page& page : pages_) {
    page.AllocBuffer(preferShm);
    // Different ids spread the pages over the chains. Each page is thus in a chain from the start,
    // and AllocatePages can take it out without asking.
    page.pageId = pageId++;
    ChainOf(page.pageId).PushFront(&page);
    lru_.PushBack(&page);
  }
}

Page* PageCache::lookup(const Fid& file, uint64_t pageId) {
  for (Page& page : ChainOf(pageId)) {
    // A page still Filling is returned as well, so the caller has to look at the state. It also
    // has to take a hold before it lets go of the lock.
    if (page.pageId == pageId && page.state != Page::Invalid && page.pageFid == file) return &page;
  }
  return nullptr;
}

void PageCache::Hold(Page* page) {
  ++page->ref;
  lru_.Remove(page);
}

void PageCache::Unhold(Page* page, bool reuseFirst) {
  VEKT_CHECK(page->ref > 0);
  if (--page->ref > 0) return;
  if (reuseFirst) {
    // The front is where AllocatePages takes its next page.
    lru_.PushFront(page);
  } else {
    lru_.PushBack(page);
  }
  // The waiters need different numbers of pages, so only they can tell who may go on.
  cacheCond_.notify_all();
  WakeupAsyncWaiters(&pagesWaiters_, 0);
}

std::span<Page*> PageCache::AllocatePages(const Fid& file, uint64_t firstId,
                                          std::span<Page*> pages) {
  size_t count = 0;
  for (; count < pages.size() && !isEmpty(); ++count) {
    const uint64_t pageId = firstId + count;
    // Keeps at most one page per block visible to lookup. Those who hold the old page keep it.
    if (Page* old = lookup(file, pageId)) old->state = Page::Invalid;
    Page* const page = pages[count] = lru_.front();
    Hold(page);
    // Must come before pageId changes, which is what leads to the chain that the page is in.
    ChainOf(page->pageId).Remove(page);
    page->state = Page::Filling;
    page->error = 0;
    page->pageFid = file;
    page->pageId = pageId;
    ChainOf(pageId).PushFront(page);
  }
  if (count == 0) {
    VEKT_TRACE(ReadAhead, Debug,
               "PageCache Alloc Failed for %u.%u.%u, totalPages %d, availPages %d,  num pages %d",
               VEKT_FID(file), numPages(), availPages(), pages.size());
  } else {
    VEKT_TRACE(ReadAhead, Debug,
               "Page Cache allocated for %u.%u.%u, total pages %d, avail pages %d, num pages %d",
               VEKT_FID(file), numPages(), availPages(), pages.size());
  }
  return pages.first(count);
}

std::span<Page*> PageCache::allocatePages(Lock& lock, const Fid& file, uint64_t firstId,
                                          std::span<Page*> pages) {
  // Capped at the size of the cache: a request for 70 pages from a cache of 65 waits for 65 and
  // gets 65, where waiting for 70 would never end.
  cacheCond_.wait(lock, [&] { return availPages() >= std::min(pages.size(), numPages()); });
  return AllocatePages(file, firstId, pages);
}

void PageCache::invalidateRange(const Fid& file, uint64_t firstId, uint64_t lastId) {
  for (Page& page : lru_) {
    // Both ends belong to the range. The pages stay in the list and in their chains, where lookup
    // skips them.
    if (page.pageId >= firstId && page.pageId <= lastId && page.pageFid == file) {
      page.state = Page::Invalid;
    }
  }
}

void PageCache::waitOnFillingState(Lock& lock, const Page& page) {
  // The condition is shared by all fills, so each wake-up tests this page again. The caller's hold
  // keeps the page from being reused meanwhile.
  fillCond_.wait(lock, [&] { return page.state != Page::Filling; });
}

void PageCache::signalWaitersOnFilling(std::span<Page* const> pages) {
  // Blocking waiters share one condition, while asynchronous ones are listed with the page they
  // wait for.
  fillCond_.notify_all();
  for (Page* page : pages) WakeupAsyncWaiters(&page->asyncWaiters, 0);
}

}  // namespace vekt::fs
