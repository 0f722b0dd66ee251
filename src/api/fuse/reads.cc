// Reads by handle that copy nothing: the caller gets iovecs into 8 KiB pages, and gives the pages
// back once it has sent their bytes on.
#include <sys/uio.h>

#include <algorithm>
#include <memory>
#include <span>

#include "api/fuse/read_ahead.h"
#include "api/fuse/support.h"
#include "client/vek_client.h"
#include "file/data/page.h"
#include "file/handle/direct_read.h"
#include "file/handle/inode_plus.h"
#include "file/handle/page_cache.h"
#include "file/handle/page_lists.h"
#include "file/inode/file_attr.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// The range read with one request into pages of its own, which the caller frees. The data starts
// at the start of each buffer. Returns the bytes, 0 at the end of the file, or -1 with errno.
int ReadIntoNewPages(InodePlus& stream, uint64_t position, uint32_t length, iovec* iov,
                     int* outIovCount, Page** bufList) {
  const Fid fid = stream.inode().primaryFid();
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             " -- Enter fuse preadvll -- File %llu.%llu.%llu, startOff: %llu, length %llu",
             VEKT_FID(fid), position, length);
  *outIovCount = 0;
  const StreamCore::Operation operation(stream);
  if (!operation) return Fail(EBADF);
  if (length == 0) return 0;
  // The request below does not go through the page cache, so writes still buffered for this range
  // have to go out first.
  FlushBeforeDirectRead(stream.inode(), position, length);

  size_t count = 0;
  // Captures count by reference, so it drops the pages that AllocDirectPages reported, even when
  // that call failed.
  const auto freeAll = [&] {
    stream.dropPages({bufList, count}, /*pread=*/true);
    *outIovCount = 0;
  };
  if (AllocDirectPages(stream.inode(), position, length, iov, bufList, &count) != 0) {
    freeAll();
    return Fail(ENOMEM);
  }
  bool eof = false;
  uint64_t localBytes = 0;
  PageBuffers buffers({bufList, count}, nullptr);
  // The last field names the last byte wanted, not the one after it: 4096 bytes at 8192 give
  // 12287. The early return for length 0 keeps it from falling below position.
  const int result = stream.data().ReadRPC({.inode = &stream.inode(),
                                            .startOff = position,
                                            .reqLength = length,
                                            .iov = {iov, count},
                                            .replacedPages = &buffers,
                                            .eofp = &eof,
                                            .localBytesReadp = &localBytes,
                                            .intendReadTillOffset = position + length - 1});
  if (result < 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err,
               "Read failed for file %llu.%llu.%llu, startOff %llu length %d, error %d",
               VEKT_FID(fid), position, length, result);
    // The pages go before errno is set, so that dropping them cannot change what the caller sees.
    freeAll();
    return Fail(-result);
  }
  if (result == 0) {
    // At the end of the file the pages are dropped here and the count is 0, so the caller has
    // nothing to give back.
    freeAll();
    return 0;
  }
  *outIovCount = static_cast<int>(count);
  // A short read trims the iovecs but not the count, which stays at all the pages allocated so
  // that release_pages can be given every one.
  TrimToData({iov, count}, result);
  stream.CountBytesRead(result);
  stream.CountLocalBytes(localBytes);
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             " -- Exit fuse preadvll -- File %llu.%llu.%llu startOff: %llu, length %llu bytesRead: "
             "%ld error: %d",
             VEKT_FID(fid), position, length, result, 0);
  return result;
}

// The pages of the cache that hold the range, each with a hold that passes to the caller. Returns
// as ReadIntoNewPages. What the cache could never serve while this read holds its pages is read
// into pages of its own.
int ReadCachedPages(InodePlus& stream, uint64_t position, uint32_t length, iovec* iov,
                    int* outIovCount, Page** pageList) {
  const Fid fid = stream.inode().primaryFid();
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             " -- Enter fuse readvll -- File %llu.%llu.%llu , startOff: %llu, length %llu",
             VEKT_FID(fid), position, length);
  *outIovCount = 0;
  const StreamCore::Operation operation(stream);
  if (!operation) return Fail(EBADF);
  CachedPageList read(position, length, iov, pageList);
  while (!read.done()) {
    Page* page = nullptr;
    // Read-ahead is not triggered here, because ReadsDirectly has already put this read to
    // updateReadAhead if dora asked for it.
    stream.refillPage(&page, read.next(), read.last(), /*waitForPages=*/true, /*triggerRA=*/false,
                      read.held());
    // Once this read holds pages, waiting for more could mean waiting for its own, so all that
    // remains is asked for directly. A null page while nothing is held has another cause and goes
    // to Take.
    if (page == nullptr && read.held() > 0) {
      // ReadIntoNewPages resets the count it is given, so it gets a separate one and the list adds
      // it to what it already has.
      int count = 0;
      const int n = ReadIntoNewPages(stream, read.next(), read.remaining(), read.iovAt(), &count,
                                     read.pagesAt());
      // errno is taken at once and made negative, the form in which Finish reports an error too.
      read.TookDirect(n < 0 ? -errno : n, count);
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
  return bytesRead < 0 ? Fail(-bytesRead) : bytesRead;
}

}  // namespace

bool vekt::fs::ReadsDirectly(InodePlus& stream, uint64_t offset, uint32_t length, int dora,
                             int skipCache, const CredentialsMsg* creds) {
  // A caller's skipCache settles the matter without asking the window, so such reads leave its
  // hits and misses alone.
  bool direct = skipCache != 0;
  if (!direct && dora != 0) {
    direct = updateReadAhead(stream, offset, static_cast<int>(length), creds);
  }
  // A stream without a page cache (write-only, or uncached) can only read directly.
  return direct || stream.skipCache || stream.pageCache() == nullptr;
}

// Fills iov with the range and pageList with the pages under it. Neither array comes with a
// capacity, so the caller must size both for each page that the range can touch: 8192 bytes at
// offset 4096 lie in two 8 KiB pages. *pread tells which kind of pages came back and goes to
// release_pages unchanged, together with *outIovCount.
int read_ll(hdfsFS fs, hdfsFile file, struct iovec* iov, int* outIovCount, uint64_t offset,
            uint32_t length, bool* eofp, void* pageList, int* pread, int dora, int skip_cache) {
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             "Enter read_ll: offset %llu length %llu dora %d skip_cache %d ", offset, length, dora,
             skip_cache);
  if (fs == nullptr) return VEKT_REFUSE(kFuseLl, "read_ll: File client object is NULL");
  if (file == nullptr || file->file == nullptr) {
    return VEKT_REFUSE(kFuseLl, "read_ll: File handle is NULL");
  }
  if (iov == nullptr) return VEKT_REFUSE(kFuseLl, "read_ll: iovecs is NULL");
  if (outIovCount == nullptr || eofp == nullptr || pageList == nullptr || pread == nullptr) {
    return VEKT_REFUSE(kFuseLl, "read_ll: NULL output");
  }
  // The byte count is returned as an int, so a longer range could not be reported.
  if (length > INT32_MAX) return VEKT_REFUSE(kFuseLl, "read_ll: length %u", length);
  return kFuseLl.WithClient(fs, [&](VekClient*) -> int {
    InodePlus& stream = *file->file;
    const bool direct = ReadsDirectly(stream, offset, length, dora, skip_cache, nullptr);
    Page** const pages = static_cast<Page**>(pageList);
    *pread = direct ? 1 : 0;
    const int n = direct ? ReadIntoNewPages(stream, offset, length, iov, outIovCount, pages)
                         : ReadCachedPages(stream, offset, length, iov, outIovCount, pages);
    // Set when no bytes came and not cleared otherwise, so the caller has to start it at false. A
    // short read that reaches the end of the file leaves it as it was.
    if (n == 0) *eofp = true;
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               "Exit read_ll: offset %llu length %llu bytesread %lld error %d pread %d", offset,
               length, n, n < 0 ? errno : 0, *pread);
    return n;
  });
}

void release_pages(hdfsFile file, void* pageList, int pageCount, int pread) {
  // A count of 0 is simply nothing to do, so the call may follow a read that gave no pages. The
  // pages go back through the stream, so this has to happen before the handle is closed.
  if (file == nullptr || file->file == nullptr || pageList == nullptr || pageCount <= 0) return;
  file->file->dropPages({static_cast<Page**>(pageList), static_cast<size_t>(pageCount)},
                        pread != 0);
}
