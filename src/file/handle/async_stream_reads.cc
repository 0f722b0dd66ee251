/*
 * Runs the reads of an open stream as coroutines that suspend where a blocking read would wait.
 * ReadvllAsync walks a range page by page through GetDataIntoCacheAsync, which finds a page in the
 * cache or allocates a run and has ReadPagesAsync fill it. Where the cache cannot serve the rest
 * beside the pages already held, ReadvllAsync turns to PreadvllAsync, which like PreadAsync goes
 * past the cache. These three open an Operation first, which keeps closeFile waiting until they
 * end; the two page-level steps open none of their own. The cache's lock is not held across a
 * suspension.
 */
#include "file/handle/async_stream_reads.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "dispatch/waiter_list.h"
#include "file/async/async_file_reader.h"
#include "file/handle/direct_read.h"
#include "file/handle/inode_plus.h"
#include "file/handle/page_cache.h"
#include "file/handle/page_lists.h"
#include "file/writeback/file_writer.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The queue on which a waiter of `file`'s pages is woken; the operation goes back to its own.
uint32_t WakeQueue(const Fid& file) {
  const uint32_t queue = CurrentWorkQueue();
  return queue != 0 ? queue : QueueOf(file);
}

// The caller holds the cache's lock from its test of the state until the waiter is linked, so that
// a wake-up cannot slip in between. The waiter is linked and not copied, so it has to stay in
// place until it is woken; here it lives in the coroutine's frame.
void Park(WaiterWA** list, WaiterWA* waiter, CallbackFunc* cb, void* arg, const Fid& file) {
  waiter->cb = cb;
  waiter->cbarg = arg;
  waiter->qid = WakeQueue(file);
  waiter->next = *list;
  *list = waiter;
}

}  // namespace

Async AsyncStreamReads::ReadPagesAsync(PageReader& reader, AsyncFileReader& files,
                                       std::span<Page* const> pages, const Page* keep,
                                       const CredentialsMsg* creds) {
  StreamCore& stream = reader.stream();
  const Inode& inode = stream.inode();
  PageReader::FillRun run = PageReader::PlanFill(pages);
  uint64_t version = 0;
  // The version is taken before the request is sent. One taken afterwards could belong to a write
  // that the data read does not contain.
  int result = co_await OnExecutor([&] {
    version = FileWriter::CheckIfReadOverlapsWrite(inode, run.startOff, run.end());
    return 0;
  });
  // The executor reports a positive errno, while reads and FinishFill use negated ones. From here
  // on a failed hand-off looks like a failed read, and no request is sent for it.
  result = -result;
  uint64_t localBytes = 0;
  PageBuffers buffers(pages, reader.pageCache());
  if (result == 0) {
    const ReadArgs args = {.inode = &stream.inode(),
                           .startOff = run.startOff,
                           .reqLength = run.readSize,
                           .iov = {run.iov.data(), run.numPages},
                           .replacedPages = &buffers,
                           .localBytesReadp = &localBytes,
                           .intendReadTillOffset = run.end(),
                           .creds = creds};
    (void)co_await files.FileReadAsync(args, &result);
  }
  if (result < 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "StartOff %llu readSize %llu error %lld", run.startOff,
               run.readSize, result);
  }
  stream.CountLocalBytes(localBytes);
  // Runs after a failure too: the pages are still Filling, and whoever waits on them would
  // otherwise never be woken. The pages past the run were not read, so they are given up
  // separately.
  reader.FinishFill(pages.first(run.numPages), result, version, keep, /*failureStays=*/true);
  reader.AbandonFill(pages.subspan(run.numPages));
  co_return 0;
}

Async AsyncStreamReads::GetDataIntoCacheAsync(PageReader& reader, AsyncFileReader& files,
                                              uint64_t position, size_t size, size_t held,
                                              const CredentialsMsg* creds, Page** page) {
  *page = nullptr;
  PageCache& cache = *reader.pageCache();
  const Fid fid = reader.stream().inode().primaryFid();
  const uint64_t pageId = position / BlockSize;
  std::array<Page*, PageReader::kMaxFillPages> slots;
  // At least one page, even for a size of 0, and at most what one request can fill.
  const size_t wanted = std::clamp<size_t>(BlocksTouched(position, size), 1, slots.size());
  std::span<Page*> pages;
  Page* found = nullptr;  // Held while its fill is awaited.
  WaiterWA waiter;
  // Each wake-up is only a hint that something has changed, so the whole decision is taken again
  // under the lock. `done` stays false after a Park, which brings the loop round once the waiter
  // is woken.
  for (bool done = false; !done;) {
    (void)co_await Completion([&](CallbackFunc* cb, void* arg) {
      PageCache::Lock lock = cache.lock();
      if (found == nullptr) {
        if (Page* cached = cache.lookup(fid, pageId)) {
          // The hold takes the page off the LRU list, so it cannot be given to another block while
          // this read waits for its fill.
          cache.Hold(cached);
          found = cached;
        }
      }
      if (found != nullptr) {
        if (found->state == Page::Filling) return Park(&found->asyncWaiters, &waiter, cb, arg, fid);
        if (reader.IsFresh(*found)) {
          *page = std::exchange(found, nullptr);
          // Set before the callback, which may resume the coroutine at once and on another thread.
          // The lock is released first for the same reason, as the resumed code may need it.
          // Nothing captured is touched after the callback.
          done = true;
          lock.unlock();
          return cb(arg, 0);
        }
        // Marked Invalid so that lookup passes it by from now on; the block then gets a new page
        // below, in the same round.
        found->state = Page::Invalid;
        cache.Release(std::exchange(found, nullptr));
      }
      // Pages that this caller holds come back only once it has what it waits for.
      const size_t need = std::min(wanted, cache.numPages());
      // In a cache of 65 pages, a fill of 64 can go ahead beside one held page (1 + 64 = 65).
      // Beside two it never could, so the read gives up with `*page` null instead of waiting on
      // itself.
      if (held + need > cache.numPages()) {
        done = true;
        lock.unlock();
        return cb(arg, 0);
      }
      if (cache.availPages() < need) return Park(cache.GetWaitersPtr(), &waiter, cb, arg, fid);
      // May ask for more than `need`: AllocatePages stops when the cache has no page left, and the
      // fill is then that much shorter.
      pages = cache.AllocatePages(fid, pageId, std::span(slots).first(wanted));
      done = true;
      lock.unlock();
      cb(arg, 0);
    });
  }
  // Empty when a cached page was handed over or the fill was given up; `*page` is already right in
  // both cases. Otherwise the first page is the one kept held for the caller, and a failed fill
  // shows in that page, not in a result of this operation.
  if (pages.empty()) co_return 0;
  (void)co_await ReadPagesAsync(reader, files, pages, pages.front(), creds);
  *page = pages.front();
  co_return 0;
}

Async AsyncStreamReads::PreadAsync(InodePlus& stream, AsyncFileReader& files, uint8_t* buf,
                                   uint64_t position, uint32_t length, const CredentialsMsg* creds,
                                   int* result) {
  const StreamCore::Operation operation(stream);
  if (!operation) {
    *result = -EBADF;
    co_return 0;
  }
  Inode& inode = stream.inode();
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             " -- Enter libhdfs read -- File %s, startOff: %llu, length: %lld", inode.name(),
             position, length);
  DirectRead read(stream, buf, position, length);
  while (read.More()) {
    // A file that this client has not written has no buffers to flush or to check for overlap,
    // so its reads skip the executor and the two hand-offs.
    int err = 0;
    // Asked anew for each piece, since the first write may come while an earlier piece is being
    // read.
    if (inode.writeState.get() != nullptr) {
      err = co_await OnExecutor([&] {
        read.FlushBefore();
        return 0;
      });
    }
    // If the executor failed, its errno goes to Took in place of a read's result, which ends the
    // loop.
    int n = -err;
    if (err == 0) (void)co_await files.FileReadAsync(read.Piece(creds), &n);
    read.Took(n);
  }
  *result = read.Finish();
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             " -- Exit libhdfs read -- File %s, startOff: %llu, length: %llu, bytesRead: %d",
             inode.name(), position, length, std::max(*result, -1));
  co_return 0;
}

Async AsyncStreamReads::PreadvllAsync(InodePlus& stream, AsyncFileReader& files, uint64_t position,
                                      uint32_t length, iovec* iov, int* outIovCount, Page** bufList,
                                      const CredentialsMsg* creds, int* result) {
  *outIovCount = 0;
  const StreamCore::Operation operation(stream);
  if (!operation) {
    *result = -EBADF;
    co_return 0;
  }
  Inode& inode = stream.inode();
  const Fid fid = inode.primaryFid();
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             " -- Enter fuse preadvll -- File %llu.%llu.%llu, startOff: %llu, length %llu",
             VEKT_FID(fid), position, length);
  *result = 0;
  // Leaves before the range is used: its last byte, position + length - 1, would lie before its
  // start.
  if (length == 0) co_return 0;
  // A write-back error is the writer's to hear of; only a flush that cannot run fails the read.
  int err = co_await OnExecutor([&] {
    FlushBeforeDirectRead(inode, position, length);
    return 0;
  });
  size_t count = 0;
  if (err == 0) err = AllocDirectPages(inode, position, length, iov, bufList, &count);
  *result = -err;
  if (err == 0) {
    bool eof = false;
    uint64_t localBytes = 0;
    // No cache, hence no lock when a buffer is replaced: these pages belong to this read alone.
    PageBuffers buffers({bufList, count}, nullptr);
    const ReadArgs args = {.inode = &inode,
                           .startOff = position,
                           .reqLength = length,
                           .iov = {iov, count},
                           .replacedPages = &buffers,
                           .eofp = &eof,
                           .localBytesReadp = &localBytes,
                           .intendReadTillOffset = position + length - 1,
                           .creds = creds};
    (void)co_await files.FileReadAsync(args, result);
    stream.CountLocalBytes(localBytes);
  }
  if (*result < 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err,
               "Read failed for file %llu.%llu.%llu, startOff %llu length %d, error %d",
               VEKT_FID(fid), position, length, *result);
  }
  // An end of file counts here with the failures: without data the caller gets no pages, so they
  // are dropped at once.
  if (*result > 0) {
    *outIovCount = static_cast<int>(count);
    TrimToData({iov, count}, *result);
    stream.CountBytesRead(*result);
  } else {
    stream.dropPages({bufList, count}, /*pread=*/true);
  }
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             " -- Exit fuse preadvll -- File %llu.%llu.%llu startOff: %llu, length %llu bytesRead: "
             "%ld error: %d",
             VEKT_FID(fid), position, length, std::max(*result, -1), std::max(-*result, 0));
  co_return 0;
}

Async AsyncStreamReads::ReadvllAsync(InodePlus& stream, AsyncFileReader& files, uint64_t position,
                                     uint32_t length, iovec* iov, int* outIovCount, Page** pageList,
                                     const CredentialsMsg* creds, int* result) {
  *outIovCount = 0;
  const StreamCore::Operation operation(stream);
  if (!operation) {
    *result = -EBADF;
    co_return 0;
  }
  const Fid fid = stream.inode().primaryFid();
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             " -- Enter fuse readvll -- File %llu.%llu.%llu , startOff: %llu, length %llu",
             VEKT_FID(fid), position, length);
  CachedPageList read(position, length, iov, pageList);
  while (!read.done()) {
    // The fill is bounded by the window and by the end of the range. With a window of 256 KiB and
    // 100 KiB left, it asks for 100 KiB.
    const uint64_t fill =
        std::min<uint64_t>(stream.readSizes().raSize, read.last() - read.next() + 1);
    Page* page = nullptr;
    (void)co_await GetDataIntoCacheAsync(stream, files, read.next(), fill, read.held(), creds,
                                         &page);
    // A null page while others are held means that the cache could not grant the fill beside them.
    // With none held there is nothing to work around, and Take deals with the missing page.
    if (page == nullptr && read.held() > 0) {
      int direct = 0, count = 0;
      (void)co_await PreadvllAsync(stream, files, read.next(), read.remaining(), read.iovAt(),
                                   &count, read.pagesAt(), creds, &direct);
      read.TookDirect(direct, count);
    } else {
      read.Take(stream, page);
    }
  }
  const int bytesRead = read.Finish(stream, outIovCount);
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             " -- Exit fuse readvll -- File %llu.%llu.%llu, startOff: %llu, length %llubytesRead: "
             "%ld error: %d",
             VEKT_FID(fid), position, read.remaining(), std::max(bytesRead, -1),
             std::max(-bytesRead, 0));
  *result = bytesRead;
  co_return 0;
}

}  // namespace vekt::fs
