/*
 * Finds a stream's pages in its cache, fills the absent ones from the data path and judges whether
 * cached ones may still be used. A fill passes through three stages: the cache hands out pages
 * held and Filling, ReadRun reads them without the cache's lock, and FinishFill or AbandonFill
 * sets their states, releases them and wakes the waiters. Each allocated page must reach one of
 * those two ends, or its waiters would sleep on. The inode version noted before a read is what
 * later exposes the page as overwritten.
 */
#include "file/handle/page_reader.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/clock.h"
#include "base/coarse_clock.h"
#include "file/data/data_path.h"
#include "file/handle/stream_core.h"
#include "trace/trace.h"

namespace vekt::fs {

// Compressed data is expanded by this process, so a server has no use for such a file's pages.
void PageReader::initializeReadCache(size_t numPages) {
  pageCache_ = std::make_unique<PageCache>(numPages, !stream_.inode().iscompress());
}

// A short page also says where the file ends: a write at any later offset changes that, and so does
// a larger size that the inode has learned since, as of another client's append. The empty pages of
// a failed fill keep their error for their readers.
bool PageReader::IsOverwritten(const Page& page) const {
  const Inode& inode = stream_.inode();
  const bool shortPage = page.validLen < BlockSize;
  // Page 2 with 100 valid bytes puts the end of the file at 16484, so a known size of 16485
  // already contradicts it.
  if (shortPage && page.error == 0 && inode.fileSize() > page.offset() + page.validLen) return true;
  const uint64_t lastByte = shortPage ? UINT64_MAX : page.offset() + BlockSize - 1;
  return inode.isRangeOverwritten(lastByte, page.version);
}

bool PageReader::IsFresh(const Page& page) const {
  return page.state == Page::Valid && page.isUsable() && !IsOverwritten(page);
}

bool PageReader::outsideCurrentPage(const Page& page, uint64_t position) const {
  // The subtraction is unsigned: a position before the page wraps to a huge value, so one
  // comparison rejects both sides.
  return position - page.offset() >= page.validLen || IsOverwritten(page);
}

Page* PageReader::getDataIntoCache(uint64_t position, size_t size, bool wait, size_t held) {
  PageCache& cache = *pageCache_;
  const Fid& fid = stream_.inode().primaryFid();
  const uint64_t pageId = position / BlockSize;

  PageCache::Lock lock = cache.lock();
  if (Page* page = cache.lookup(fid, pageId)) {
    // The hold comes before the wait, which gives up the lock; otherwise the page could be reused
    // for another index meanwhile.
    cache.Hold(page);
    cache.waitOnFillingState(lock, *page);
    if (IsFresh(*page)) return page;
    // Hides the stale page from later lookups, so that the one allocated below takes its place.
    page->state = Page::Invalid;
    cache.Release(page);
  }
  // At least one page, even for size 0, and at most one request's worth. Position 8000 and size
  // 20000 touch pages 0 to 3, so four slots.
  std::array<Page*, kMaxFillPages> slots;
  const std::span<Page*> room(slots.data(),
                              std::clamp<size_t>(BlocksTouched(position, size), 1, slots.size()));
  // Waiting would never end if the pages needed are the caller's own: with 16 pages in the cache,
  // 10 held and 8 wanted, 18 exceeds 16.
  if (held + std::min(room.size(), cache.numPages()) > cache.numPages()) return nullptr;
  const std::span<Page*> pages =
      wait ? cache.allocatePages(lock, fid, pageId, room) : cache.AllocatePages(fid, pageId, room);
  // The read blocks and FinishFill takes this lock itself. The new pages are held and Filling, so
  // nobody reuses them in between.
  lock.unlock();

  if (pages.empty()) return nullptr;
  readPages(pages, pages.front());
  return pages.front();
}

void PageReader::readPages(std::span<Page* const> pages, const Page* keep,
                           const CredentialsMsg* creds) {
  const ScopedUser opener(stream_.user());
  // 150 pages become requests of 64, 64 and 22; a failed one does not stop those after it.
  for (size_t done = 0; done < pages.size(); done += kMaxFillPages) {
    const size_t run = std::min(kMaxFillPages, pages.size() - done);
    ReadRun(pages.subspan(done, run), run == pages.size(), keep, creds);
  }
}

PageReader::FillRun PageReader::PlanFill(std::span<Page* const> pages) {
  FillRun run;
  // Pages 5, 6 and 9 give a run of two, with startOff 40960 and readSize 16384. The caller has to
  // deal with page 9.
  for (const Page* page : pages.first(std::min(pages.size(), kMaxFillPages))) {
    if (run.numPages > 0 && page->pageId != pages[run.numPages - 1]->pageId + 1) break;
    run.iov[run.numPages++] = {page->base, BlockSize};
  }
  if (run.numPages > 0) run.startOff = pages.front()->offset();
  run.readSize = static_cast<uint32_t>(run.numPages * BlockSize);
  return run;
}

void PageReader::ReadRun(std::span<Page* const> pages, bool whole, const Page* keep,
                         const CredentialsMsg* creds) {
  FillRun run = PlanFill(pages);
  const uint64_t startOff = run.startOff;
  const uint32_t readSize = run.readSize;
  const uint64_t end = run.end();
  std::array<iovec, kMaxFillPages>& iov = run.iov;

  Inode& inode = stream_.inode();
  // Must precede the request, so that a write during the read makes the page look overwritten
  // rather than fresh.
  const uint64_t version = FileWriter::CheckIfReadOverlapsWrite(inode, startOff, end);
  uint64_t localBytes = 0;
  PageBuffers buffers(pages, pageCache_.get());
  const int result = stream_.data().ReadRPC({.inode = &inode,
                                             .startOff = startOff,
                                             .reqLength = readSize,
                                             .iov = {iov.data(), run.numPages},
                                             .replacedPages = &buffers,
                                             .localBytesReadp = &localBytes,
                                             .intendReadTillOffset = end,
                                             .creds = creds});
  // `whole` affects the trace text alone; both kinds of failure go on to FinishFill.
  if (result < 0 && whole) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "StartOff %llu readSize %llu error %lld", startOff, readSize,
               result);
  } else if (result < 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "StartOff %llu readSize %llu error - %lld", startOff,
               readSize, result);
  }
  stream_.CountLocalBytes(localBytes);
  FinishFill(pages.first(run.numPages), result, version, keep);
  // Pages behind a gap were not requested but are still Filling and held, so they need an end of
  // their own.
  AbandonFill(pages.subspan(run.numPages));
}

void PageReader::FinishFill(std::span<Page* const> pages, int result, uint64_t version,
                            const Page* keep, bool failureStays) {
  const uint64_t now = CoarseMonotonicSeconds();
  size_t left = std::max(result, 0);
  const PageCache::Lock lock = pageCache_->lock();
  for (Page* page : pages) {
    // A page invalidated during its fill stays Invalid, so later lookups do not find the outdated
    // bytes.
    if (page->state != Page::Invalid) {
      page->state = result < 0 && !failureStays ? Page::Erred : Page::Valid;
    }
    page->error = std::max(-result, 0);
    // A result of 10000 over three pages gives 8192, 1808 and 0 valid bytes; an error gives 0
    // throughout.
    page->validLen = static_cast<uint32_t>(std::min(left, BlockSize));
    page->version = version;
    page->fetchTime = now;
    left -= page->validLen;
    if (page != keep) pageCache_->ReleaseUnread(page);
  }
  pageCache_->signalWaitersOnFilling(pages);
}

void PageReader::AbandonFill(std::span<Page* const> pages) {
  if (pages.empty()) return;
  const PageCache::Lock lock = pageCache_->lock();
  for (Page* page : pages) {
    page->state = Page::Invalid;
    page->validLen = 0;
    pageCache_->ReleaseUnread(page);
  }
  pageCache_->signalWaitersOnFilling(pages);
}

void PageReader::invalidateCachePages(uint64_t startPos, uint64_t endPos) {
  if (pageCache_ == nullptr) return;
  const Fid& fid = stream_.inode().primaryFid();
  const uint64_t first = startPos / BlockSize, last = endPos / BlockSize;
  const PageCache::Lock lock = pageCache_->lock();
  if (first != last) {
    pageCache_->invalidateRange(fid, first, last);
  } else if (Page* page = pageCache_->lookup(fid, first)) {
    // Unlike the range call, this marks a held page too, one being filled included.
    page->state = Page::Invalid;
  }
}

void PageReader::dropPages(std::span<Page*> pages, bool /*pread*/) {
  PageCache::Lock lock;
  for (Page*& slot : pages) {
    Page* const page = std::exchange(slot, nullptr);
    if (page == nullptr) continue;
    if (pageCache_ == nullptr || !pageCache_->Owns(page)) {
      delete page;
      continue;
    }
    // Locked at the first page of the cache and kept for the rest, so a list of private pages
    // takes no lock. The caller must not hold it already.
    if (!lock) lock = pageCache_->lock();
    pageCache_->Release(page);
  }
}

}  // namespace vekt::fs
