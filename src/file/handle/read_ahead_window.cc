/*
 * Spots sequential reading and has windows of cache pages filled ahead of the reader by the
 * read-ahead threads. When a position is due, QueueWindow takes free pages without waiting for
 * them, counts the window in numActiveRA_ and queues a Worker. The Worker may pass through the
 * queue several times before it deletes itself and reports to WindowDone. The stream has to
 * outlive that count, which destroyRA waits out and raDrained polls.
 */
#include "file/handle/read_ahead_window.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "file/async/async_file_reader.h"
#include "file/data/data_path.h"
#include "file/handle/async_stream_reads.h"
#include "file/handle/page_reader.h"
#include "file/handle/ra_runner.h"
#include "file/handle/stream_core.h"
#include "proto/security.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

static_assert(sizeof(FuseLockWA) == 80 && offsetof(FuseLockWA, task) == 8 &&
              offsetof(FuseLockWA, cb) == 56 && offsetof(FuseLockWA, wnext) == 72);

// A reader that has made so many steps gets its windows back after a jump towards the start.
constexpr uint32_t kSettledHits = 8;

}  // namespace

// Reads one window, under the daemon's lock if the stream has one.
class ReadAheadWindow::Worker final : public RAWorker {
 public:
  Worker(ReadAheadWindow& window, std::vector<Page*> pages, const CredentialsMsg* creds)
      : window_(window), pages_(std::move(pages)) {
    // Copied because the work outlasts the call that queued it.
    if (creds != nullptr) creds_ = *creds;
  }

  // With credentials, falock and an asynchronous reader, this is entered three times: to ask for
  // the lock, to start the read, and to unlock and finish. Without credentials one entry does it
  // all.
  void Run() override {
    const ReadAheadLock& lock = window_.stream_.raLock();
    const bool asyncLock = creds_ && lock.falock != nullptr;
    if (asyncLock && state_ == LockInode) {
      // Set before the call, since the callback may requeue this worker and another thread may run
      // it, or even delete it, before falock returns.
      state_ = ReadPages;
      return lock.falock(lock.fuseCbArg, ReadAheadInternalCb, this, &flwa_);
    }
    // A window that was given credentials is read without holding this thread.
    AsyncFileReader* const files = creds_ ? AsyncFileReader::Of(window_.stream_.data()) : nullptr;
    if (state_ != UnlockInode && files != nullptr) {
      state_ = UnlockInode;
      return AsyncStreamReads::ReadPagesAsync(window_.pages_, *files, pages_, nullptr, &*creds_)
          .Start(ReadAheadInternalCb, this);
    }
    if (state_ != UnlockInode) {
      if (lock.FuseLockCb != nullptr) lock.FuseLockCb(lock.fuseCbArg);
      window_.pages_.readPages(pages_, nullptr, creds_ ? &*creds_ : nullptr);
      if (lock.FuseUnlockCb != nullptr) lock.FuseUnlockCb(lock.fuseCbArg);
    }
    if (asyncLock && lock.faunlock != nullptr) lock.faunlock(lock.fuseCbArg);

    // Taken out first, as the member is gone after the delete. WindowDone comes last because the
    // stream may be freed after it.
    ReadAheadWindow& window = window_;
    delete this;
    window.WindowDone();
  }

 private:
  enum ReadAheadState { LockInode, ReadPages, UnlockInode };

  // Readers may be waiting for the pages, so they are read even if the lock was refused. Each
  // step goes behind the work already queued.
  static void ReadAheadInternalCb(void* worker, int /*err*/) {
    g_RARunner().raList().enq(static_cast<Worker*>(worker));
  }

  ReadAheadWindow& window_;
  const std::vector<Page*> pages_;
  std::optional<CredentialsMsg> creds_;
  ReadAheadState state_ = LockInode;
  FuseLockWA flwa_ = {};
};

ReadAheadWindow::ReadAheadWindow(StreamCore& stream, PageReader& pages)
    : stream_(stream), pages_(pages), chunksz_(stream.inode().chunkSize()) {}

bool ReadAheadWindow::IsDue(uint64_t position) {
  const uint64_t page = position / BlockSize;
  if (page == prevPageOff_ + 1 && raHits_ < kSettledHits) ++raHits_;
  prevPageOff_ = page;
  if (position % sizes_.readSize != 0) return false;

  const uint64_t window = uint64_t{sizes_.numRA} * sizes_.raSize;
  // After a jump back, raPos_ would hold off read-ahead until the reader caught up with it; a
  // settled reader starts again at once.
  if (raHits_ == kSettledHits && raPos_ > position + window) raPos_ = position;
  // The mask needs a chunk size that is a power of two.
  const uint64_t inChunk = chunksz_ == 0 ? position : position & (chunksz_ - 1);
  if (chunksz_ != 0 && position % chunksz_ == 0) {
    raPos_ = position;
    return false;
  }
  // With two windows of 1 MiB, nothing is due in the first 2 MiB of a chunk.
  return position >= raPos_ && inChunk >= window;
}

void ReadAheadWindow::updateReadAhead(uint64_t position, const CredentialsMsg* creds) {
  if (!sizes_.raEnabled || !IsDue(position)) return;
  // Starts one window ahead, leaving the current one to the reader. At 4 MiB with two windows of 1
  // MiB, those at 5 and 6 MiB are queued, and raPos_ becomes 6 MiB.
  for (uint64_t i = 1; i <= sizes_.numRA; ++i) {
    const uint64_t start = position + i * sizes_.raSize;
    if (chunksz_ != 0 && (start + sizes_.raSize) / chunksz_ != position / chunksz_) return;
    VEKT_TRACE(LibHdfsApiSupport, Debug, "curPos_ %llu raPos_  %llu size  %lld", position, raPos_,
               sizes_.raSize);
    if (QueueWindow(start, sizes_.raSize, creds)) raPos_ = start;
  }
}

void ReadAheadWindow::readAhead(uint64_t start, uint64_t end, uint32_t rasize,
                                const CredentialsMsg* creds) {
  // The bound on `end` keeps the sums below from overflowing.
  if (rasize == 0 || end > INT64_MAX) return;
  // Whole windows only: 2.5 MiB in steps of 1 MiB queues two and leaves the rest unread. The first
  // refusal ends the loop.
  while (start <= end && end - start + 1 >= rasize && QueueWindow(start, rasize, creds)) {
    start += rasize;
  }
}

bool ReadAheadWindow::QueueWindow(uint64_t start, uint32_t length, const CredentialsMsg* creds) {
  PageCache* const cache = pages_.pageCache();
  if (cache == nullptr || g_RARunner().numThreads() == 0) return false;
  std::vector<Page*> pages(std::min(BlocksTouched(start, length), cache->numPages()));
  {
    const PageCache::Lock lock = cache->lock();
    // The cache may have fewer free pages than asked for, so the window shrinks to what it gave.
    pages.resize(
        cache->AllocatePages(stream_.inode().primaryFid(), start / BlockSize, pages).size());
  }
  if (pages.empty()) return false;
  {
    const std::lock_guard lock(exitMtx_);
    // Counted before it is queued, or the worker could finish first and destroyRA could miss it.
    ++numActiveRA_;
  }
  g_RARunner().raList().enq(new Worker(*this, std::move(pages), creds));
  return true;
}

// The stream may be freed as soon as the mutex is released.
void ReadAheadWindow::WindowDone() {
  const std::lock_guard lock(exitMtx_);
  if (--numActiveRA_ == 0) exitCond_.notify_all();
}

bool ReadAheadWindow::raDrained() {
  const std::lock_guard lock(exitMtx_);
  return numActiveRA_ == 0;
}

void ReadAheadWindow::destroyRA() {
  std::unique_lock lock(exitMtx_);
  // Nothing may queue more windows by now. A Worker must not call this, as it would wait for
  // itself.
  exitCond_.wait(lock, [this] { return numActiveRA_ == 0; });
}

}  // namespace vekt::fs
