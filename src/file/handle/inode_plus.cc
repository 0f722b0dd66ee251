/*
 * Carries out the blocking transfers on an open file, and its close. Reads go through Guarded, as
 * do writes unless the client has an asynchronous writer; it holds an Operation for the whole
 * transfer and turns the helpers' negated errnos into -1 with errno. ReadCached copies out of the
 * page cache, while ReadDirect goes past it and also serves a stream without one. Writes first
 * drop the cached pages of their range, unless skipCache is set. getCacheSize must run before
 * createRACache, which measures the cache against the sizes chosen there.
 */
#include "file/handle/inode_plus.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "file/data/data_path.h"
#include "file/data/file_layout.h"
#include "file/handle/direct_read.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr int kMaxWritePiece = 1 << 20;

// A read-only file up to this size is not read ahead.
constexpr uint64_t kSmallFileSize = 8 << 20;
constexpr ReadSizes kWithReadAhead = {true, 64 << 10, 256 << 10, 2};
constexpr ReadSizes kWithoutReadAhead = {false, 512 << 10, 512 << 10, 1};
constexpr int kPagesWithReadAhead = 160;
constexpr int kPagesWithoutReadAhead = 65;

int Fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

// StreamCore has to be the first base, since PageReader's constructor is given a reference to it.
InodePlus::InodePlus(DataPath& data, InodeRef inode, const StreamOptions& options)
    : StreamCore(data, std::move(inode), options),
      PageReader(static_cast<StreamCore&>(*this)),
      ReadAheadWindow(*this, *this) {}

// Closes while the bases are still whole, so that operations and read-ahead end before the state
// they use is destroyed. The result is lost here; an owner who wants it calls closeFile.
InodePlus::~InodePlus() { (void)closeFile(/*flush=*/false); }

int InodePlus::getCacheSize() {
  const Fid& fid = inode().primaryFid();
  // A read-only file of exactly 8 MiB still counts as small. A stream that cannot be read also
  // ends up in the lower branch; createRACache then clears its sizes and gives it no cache.
  if (type() == READ_WRITE_STREAM || (readable() && inode().fileSize() > kSmallFileSize)) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "Read ahead is enabled for %u.%u.%u", VEKT_FID(fid));
    set_readSizes(kWithReadAhead);
    return kPagesWithReadAhead;
  }
  VEKT_TRACE(LibHdfsApiSupport, Debug, "Read ahead is not enabled for %u.%u.%u", VEKT_FID(fid));
  set_readSizes(kWithoutReadAhead);
  return kPagesWithoutReadAhead;
}

int InodePlus::createRACache(int numPages) {
  if (!readable()) {
    set_readSizes({});
  } else if (pageCache() == nullptr) {
    // One fill must fit. Without read-ahead that is 512 KiB, or 64 pages of 8 KiB, so 63 pages are
    // refused and the 65 that getCacheSize returns are enough.
    if (numPages < static_cast<int>(readSizes().readSize / BlockSize)) return -1;
    initializeReadCache(numPages);
  }
  return 0;
}

template <typename Transfer>
tSize InodePlus::Guarded(uint64_t position, tSize length, Transfer transfer) {
  // Lives until the transfer has returned, so that closeFile cannot take the cache or the inode
  // away from under it. It also comes before the range check: a closed stream gives EBADF even for
  // a bad range.
  const Operation operation(*this);
  if (!operation) return Fail(EBADF);
  if (length < 0 || position > INT64_MAX) return Fail(EINVAL);
  const int result = transfer();
  return result < 0 ? Fail(-result) : result;
}

tSize InodePlus::read(void* buf, tSize length) { return ReadSequential(buf, std::nullopt, length); }

tSize InodePlus::read(void* buf, uint64_t position, tSize length) {
  return ReadSequential(buf, position, length);
}

tSize InodePlus::ReadSequential(void* buf, std::optional<uint64_t> position, tSize length) {
  // A negative length counts as 0 and reads nothing, whereas pread refuses it with EINVAL. The
  // position passed here serves only the range check.
  return Guarded(position.value_or(curPos_), std::max(length, 0), [&] {
    const std::lock_guard lock(streamMtx_);
    // Looked up again under the lock, since another sequential read may have moved curPos_ while
    // this one waited.
    const uint64_t start = position.value_or(curPos_);
    const int result = ReadCached(static_cast<uint8_t*>(buf), start, length, true);
    // A failed read leaves curPos_ at its start, so a positioned read moves it to `position` even
    // when it fails.
    curPos_ = start + std::max(result, 0);
    return result;
  });
}

tSize InodePlus::readll(void* buf, uint64_t position, tSize length) {
  return Guarded(position, std::max(length, 0),
                 [&] { return ReadCached(static_cast<uint8_t*>(buf), position, length, false); });
}

int InodePlus::ReadCached(uint8_t* buf, uint64_t position, int length, bool triggerRA) {
  if (pageCache() == nullptr) return ReadDirect(buf, position, length);
  Page* page = nullptr;
  int done = 0;
  while (done < length) {
    const uint64_t at = position + done;
    // The page of the last round is dropped before the next is asked for. Waiting is requested
    // because the page is used below without a null test.
    dropAndRefillPage(&page, at, position + length - 1, /*waitForPages=*/true, triggerRA);
    if (page->error != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err, "Read on file %s for page %llu failed with error %lld",
                 inode().name(), page->pageId, page->error);
      // The error replaces the count, so bytes already copied are not reported.
      done = -page->error;
      break;
    }
    const size_t inPage = OffsetInLastBlock(at);
    // The page ends before this offset, which is the end of the file. With 15000 bytes in the
    // file, a read of 10000 at 10000 takes 5000 from page 1, whose validLen is 6808; the next
    // round stands at 6808 in the same page and stops.
    if (inPage >= page->validLen) break;
    const size_t count = std::min<size_t>(page->validLen - inPage, length - done);
    memcpy(buf + done, page->base + inPage, count);
    done += static_cast<int>(count);
  }
  dropPage(&page);
  CountBytesRead(std::max(done, 0));
  return done;
}

void InodePlus::refillPage(Page** page, uint64_t position, uint64_t endpos, bool waitForPages,
                           bool triggerRA, size_t held) {
  // The window is moved first, so that read-ahead is under way by the time this call may wait for
  // its own page.
  if (triggerRA) updateReadAhead(position);
  // `endpos` is the last byte wanted, hence the + 1 below: from 8192 to 16383 are 8192 bytes.
  const uint64_t size = triggerRA ? readSizes().readSize : readSizes().raSize;
  *page = getDataIntoCache(position, std::min(size, endpos - position + 1), waitForPages, held);
  if (*page == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Debug, "Could not fetch page %llu of file %s",
               position / BlockSize, inode().name());
  }
}

void InodePlus::dropAndRefillPage(Page** page, uint64_t position, uint64_t endpos,
                                  bool waitForPages, bool triggerRA) {
  // Dropped first, so that the caller does not keep a page from the cache while it waits for
  // others.
  dropPage(page);
  refillPage(page, position, endpos, waitForPages, triggerRA);
}

tSize InodePlus::pread(void* buf, uint64_t position, tSize length) {
  return Guarded(position, length, [&] {
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Enter libhdfs read -- File %s, startOff: %llu, length: %lld", inode().name(),
               position, length);
    const int result = ReadDirect(static_cast<uint8_t*>(buf), position, length);
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Exit libhdfs read -- File %s, startOff: %llu, length: %llu, bytesRead: %d",
               inode().name(), position, length, std::max(result, -1));
    return result;
  });
}

int InodePlus::ReadDirect(uint8_t* buf, uint64_t position, int length) {
  DirectRead read(*this, buf, position, static_cast<uint32_t>(std::max(length, 0)));
  while (read.More()) {
    // Repeated for each piece, as other threads may write between two of them.
    read.FlushBefore();
    read.Took(data().ReadRPC(read.Piece()));
  }
  return read.Finish();
}

tSize InodePlus::write(bool pwrite, const void* buf, uint64_t position, tSize length) {
  if (AsyncWriter* async = data().asyncWriter()) {
    return async->WriteSyncWrapper(*this, pwrite, buf, position, length);
  }
  // A sequential write ignores the `position` argument. The asynchronous writer above gets it as
  // it came.
  if (!pwrite) position = curPos_;
  return Guarded(position, length, [&] {
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Enter libhdfs write -- File %s, startOff: %llu, length: %llu", inode().name(),
               position, length);
    const int result =
        length == 0 ? 0 : WritePieces(static_cast<const uint8_t*>(buf), position, length);
    // WritePieces returns the full length or an error, so after a failure curPos_ stays where it
    // was, even if some pieces were written.
    if (!pwrite && result > 0) curPos_ = position + result;
    VEKT_TRACE(LibHdfsApiSupport, Debug,
               " -- Exit libhdfs write -- File %s, startOff: %llu, length: %llu, bytesWritten: %d",
               inode().name(), position, length, std::max(result, -1));
    return result;
  });
}

int InodePlus::WritePieces(const uint8_t* buf, uint64_t position, int length) {
  if (!inode().valid()) {
    VEKT_TRACE(LibHdfsApiSupport, Err,
               "write failed for file %s, startOff: %llu, length: %llu, error: Invalid inode ",
               inode().name(), position, length);
    return -EINVAL;
  }
  // Checked whole: its first pieces must not land when a later one cannot.
  if (length > 0 && !FileLayout::Of(inode()).Holds(position, length)) return -EFBIG;
  // Once for the whole range and before the first piece, so that no old page of it is left behind
  // if a later piece fails.
  if (!skipCache) invalidateCachePages(position, position + length - 1);
  for (int done = 0; done < length;) {
    // A write of 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB.
    const int piece = std::min(length - done, kMaxWritePiece);
    const iovec iov = {const_cast<uint8_t*>(buf + done), static_cast<size_t>(piece)};
    const int result = data().WriteBuffered(inode(), position + done, piece, {&iov, 1},
                                            {.flushInline = flushInline});
    if (result < 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err, "write failed, file %s, error: %s(%lld)", inode().name(),
                 STRERROR(-result), -result);
      return result;
    }
    if (result != piece) {
      VEKT_TRACE(LibHdfsApiSupport, Err,
                 "write failed, file %s, toWrite = %lld, wrote = %lld bytes", inode().name(), piece,
                 result);
      return -EIO;
    }
    VEKT_TRACE(LibHdfsApiSupport, Debug, "libhdfs write: File %s, bytesWritten: %d", inode().name(),
               result);
    done += piece;
  }
  return length;
}

int InodePlus::flushBuffers() {
  const Operation operation(*this);
  return operation ? inode().FlushBuffers(0, /*wait=*/true) : Fail(EBADF);
}

int InodePlus::flushToDisk(const SyncOptions& options) {
  const Operation operation(*this);
  if (!operation) return Fail(EBADF);
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             " -- Enter flushToDisk File %s, rangeSync: %llu, minOff : %llu, maxOff : %llu",
             inode().name(), options.rangeSync, options.minOff, options.maxOff);
  const int err = data().SyncFileAndConfirm(inode(), options);
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             " -- Exit flushToDisk File %s, rangeSync: %llu, minOff : %llu, maxOff : %llu",
             inode().name(), options.rangeSync, options.minOff, options.maxOff);
  return err;
}

int InodePlus::closeFile(bool flush) {
  // First of all, so that no new operation starts while the loop below waits for the old ones. A
  // thread that closes from inside its own operation would wait for ever.
  BeginClose();
  // Polling keeps the end of an operation to one decrement, after which it may not touch the
  // stream. This waits for other threads and not for time, so it does not use the library's clock.
  while (!Idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read-ahead goes before the cache, whose pages it fills.
  destroyRA();
  destroyReadCache();
  // Leaves the stream without an inode, which is why a second close finds nothing to do and
  // returns 0.
  InodeRef inode = TakeInode();
  return inode ? data().Close(std::move(inode), flush) : 0;
}

}  // namespace vekt::fs
