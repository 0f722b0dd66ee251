// Reads and writes of open files.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <new>
#include <optional>
#include <utility>

#include "api/embed/entries.h"
#include "api/embed/prologue.h"
#include "api/embed/stream_identity.h"
#include "client/vek_client.h"
#include "file/data/large_page_pool.h"
#include "file/handle/async_stream_reads.h"
#include "file/handle/inode_plus.h"
#include "file/inode/inode.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

// The server may change it at any time; each check reads it afresh.
extern "C" {
VEKT_EXPORT int32_t g_InodeMaxAsyncWriteReq = 128;
}

namespace vekt::fs {
namespace {

// How often a held-back callback looks again whether its file is under the limit.
constexpr std::chrono::milliseconds kHoldBackPoll{1};
// A transfer's length travels as a signed 32-bit count.
constexpr size_t kMaxTransfer = INT32_MAX;

WritesInFlight& WritesOf(InodePlus& stream) {
  return stream.inode().writesInFlight.GetOrCreate<WritesInFlight>();
}

bool OverLimit(const WritesInFlight& writes) {
  return int64_t{writes.count()} >
         std::atomic_ref(g_InodeMaxAsyncWriteReq).load(std::memory_order_relaxed);
}

// Ends once the file has no more writes in flight than the limit, on the file's queue. The use
// keeps the inode, and with it the count, until then.
Async HoldBack([[maybe_unused]] StreamUse use, const WritesInFlight* writes, Fid fid) {
  co_await OnQueue(fid);
  while (OverLimit(*writes)) co_await Delay(kHoldBackPoll);
  co_return 0;
}

Async ReadOp(StreamUse use, uint8_t* buf, uint32_t count, uint64_t offset, ssize_t* bytesRead,
             std::optional<CredentialsMsg> own) {
  if (!use.allowed()) co_return EBADF;
  // Nothing to read: the answer is at hand, and comes on the caller's thread before Read returns.
  if (count == 0) co_return 0;
  InodePlus* const stream = use.get();
  // Started on the file's queue, the read ends there, and so does its callback.
  const Fid fid = stream->inode().primaryFid();
  co_await OnQueue(fid);
  const CredentialsMsg* creds = own ? &*own : CredsOfOpen(*stream);
  int result = 0;
  (void)co_await AsyncStreamReads::PreadAsync(*stream, *stream->client(), buf, offset, count, creds,
                                              &result);
  co_await OnQueue(fid);
  if (result < 0) co_return -result;
  *bytesRead = result;
  co_return 0;
}

// A write counted among the file's writes in flight, with the use that keeps the file's inode, and
// with it the count. However the write ends, its operation made and started or not, the count is
// lowered once, and before the use ends.
class CountedWrite {
 public:
  // May throw std::bad_alloc; then nothing is counted.
  explicit CountedWrite(StreamUse use) : use_(std::move(use)), writes_(&WritesOf(*use_.get())) {
    writes_->Begin();
  }
  CountedWrite(CountedWrite&& other) noexcept
      : use_(std::move(other.use_)),
        writes_(other.writes_),
        counted_(std::exchange(other.counted_, false)) {}
  CountedWrite& operator=(CountedWrite&&) = delete;
  ~CountedWrite() { End(); }

  StreamUse& use() { return use_; }
  const WritesInFlight& writes() const { return *writes_; }
  void End() {
    if (std::exchange(counted_, false)) writes_->End();
  }

 private:
  StreamUse use_;
  WritesInFlight* writes_;
  bool counted_ = true;
};

// A page that the server handed over with a write: it goes back to the pool once, however the
// write ends.
class HandedPage {
 public:
  explicit HandedPage(uint64_t page) : page_(page) {}
  HandedPage(HandedPage&& other) noexcept : page_(std::exchange(other.page_, 0)) {}
  HandedPage& operator=(HandedPage&&) = delete;
  ~HandedPage() { Free(); }

  const void* data() const { return reinterpret_cast<const void*>(page_); }
  void Free() {
    if (page_ == 0) return;
    const uint64_t page = std::exchange(page_, 0);
    largePagePool().BulkFree(1, &page);
  }

 private:
  uint64_t page_;
};

// A write without the memory for its operations fails with ENOMEM, and a callback without the
// memory to be held back is not held back: the body goes on to its end either way.
Async WaitingWriteOp(CountedWrite write, const void* buf, int count, uint64_t offset,
                     ssize_t* bytesWritten) {
  StreamUse& use = write.use();
  InodePlus* const stream = use.get();
  const Fid fid = stream->inode().primaryFid();
  const WritesInFlight* const writes = &write.writes();
  const bool allowed = use.allowed();
  int err = EBADF;
  int written = -1;
  if (allowed) {
    written = 0;
    try {
      err = co_await stream->client()->WriteAsync(stream, /*pwrite=*/true, buf, offset, count,
                                                  &written, CredsOfOpen(*stream));
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
    if (err != 0) written = -1;
  }
  *bytesWritten = written;
  write.End();
  // Refused before it began, the caller hears of it before Write returns, unless the file's other
  // writes hold the callback back.
  if (allowed || OverLimit(*writes)) {
    try {
      (void)co_await HoldBack(std::move(use), writes, fid);
    } catch (const std::bad_alloc&) {
      // The callback comes at once.
    }
  }
  co_return err;
}

// Whatever happens, the page goes back to the pool. Its callback has already said 0, so every
// failure, a refusal of its range or of a closing stream or the want of memory included, stays on
// the inode, where the file's flush, sync and close find it. The count lives in the inode, which
// the close gives up once the use ends: it is lowered first. `*began` is set as the operation
// begins, on the thread that starts it, and not touched after.
Async HandedOverWriteOp(CountedWrite write, HandedPage page, int count, uint64_t offset,
                        bool* began) {
  *began = true;
  StreamUse& use = write.use();
  int err = EBADF;
  if (use.allowed()) {
    int written = 0;
    try {
      err = co_await use->client()->WriteAsync(use.get(), /*pwrite=*/true, page.data(), offset,
                                               count, &written, CredsOfOpen(*use.get()));
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
  }
  if (err != 0) {
    VEKT_TRACE(Client, Err, "handed-over write of %d bytes at %llu failed, file %s: %s(%d)", count,
               offset, use->inode().name(), STRERROR(err), err);
    use->client()->KeepWriteFailure(use->inode(), err);
  }
  page.Free();
  write.End();
  co_return err;
}

// What a handed-over write's launch heard when the write never ran: set on the thread that
// started it, and read there at once. A write that ran may set it anywhere; nothing reads that.
thread_local int t_unstarted = 0;

void NoteUnstarted(void* /*arg*/, int err) { t_unstarted = err; }

}  // namespace

void Read(uint64_t fh, void* buf, size_t count, off_t offset, ssize_t* bytesRead, Creds* userCreds,
          CallbackFunc* cb, void* cbArg) {
  StreamUse stream;
  if (cb == nullptr || bytesRead == nullptr || (buf == nullptr && count > 0) || offset < 0 ||
      count > kMaxTransfer) {
    return Refuse("Read", EINVAL, cb, cbArg);
  }
  if (const int err = StreamOf(fh, &stream); err != 0) return Refuse("Read", err, cb, cbArg);
  *bytesRead = 0;
  std::optional<CredentialsMsg> own;
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    // The read acts for whoever asked for it, whichever thread serves it: the call's credentials,
    // else the open's, else this thread's user or the client's own, taken here.
    if (userCreds != nullptr) {
      CreateCredentials(*userCreds, own.emplace());
    } else if (stream.allowed() && CredsOfOpen(*stream.get()) == nullptr) {
      if (const int err = stream->client()->AddCredentials(&own.emplace()); err != 0) {
        VEKT_TRACE(Client, Err, "Read: AddCredentials failed with error %s(%d)", STRERROR(err),
                   err);
        return cb(cbArg, err);
      }
    }
    Start(ReadOp(std::move(stream), static_cast<uint8_t*>(buf), static_cast<uint32_t>(count),
                 static_cast<uint64_t>(offset), bytesRead, std::move(own)),
          cb, cbArg, WAPool::kAsyncRead);
  });
}

void Write(uint64_t fh, void* buf, size_t count, off_t offset, ssize_t* bytesWritten,
           bool waitForFlush, CallbackFunc* cb, void* cbArg) {
  StreamUse stream;
  const uint64_t page = reinterpret_cast<uintptr_t>(buf);
  // A handed-over buffer must be a page that the server holds; once it is, it is ours, and it goes
  // back to the pool however the write ends, refused included: the server never sees it again.
  const bool handedOver = !waitForFlush && buf != nullptr && largePagePool().IsHeld(page);
  const auto refuse = [&](int err) {
    if (handedOver) largePagePool().BulkFree(1, &page);
    Refuse("Write", err, cb, cbArg);
  };
  if (cb == nullptr || bytesWritten == nullptr || buf == nullptr || offset < 0) {
    return refuse(EINVAL);
  }
  if (const int err = StreamOf(fh, &stream); err != 0) return refuse(err);
  if (!waitForFlush) {
    if (!handedOver || count > LargePagePool::kPageSize) return refuse(EINVAL);
  } else if (count > kMaxTransfer) {
    return refuse(EINVAL);
  }
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    *bytesWritten = 0;
    if (waitForFlush) {
      return Start(WaitingWriteOp(CountedWrite(std::move(stream)), buf, static_cast<int>(count),
                                  static_cast<uint64_t>(offset), bytesWritten),
                   cb, cbArg, WAPool::kAsyncWriteProc);
    }
    // Ours from here: a failure to make or start the write frees it on the way out.
    HandedPage held(page);
    const WritesInFlight* const writes = &WritesOf(*stream.get());
    const Fid fid = stream->inode().primaryFid();
    bool began = false;
    t_unstarted = ENOMEM;
    Start(HandedOverWriteOp(CountedWrite(stream.Share()), std::move(held), static_cast<int>(count),
                            static_cast<uint64_t>(offset), &began),
          NoteUnstarted, nullptr, WAPool::kAsyncWriteProc);
    if (!began) return cb(cbArg, t_unstarted != 0 ? t_unstarted : ENOMEM);
    *bytesWritten = static_cast<ssize_t>(count);
    if (!OverLimit(*writes)) return cb(cbArg, 0);
    try {
      Start(HoldBack(std::move(stream), writes, fid), cb, cbArg, WAPool::kAsyncWriteProc);
    } catch (const std::bad_alloc&) {
      // The write goes on: without the memory to hold its callback back, it is not held back.
      cb(cbArg, 0);
    }
  });
}

}  // namespace vekt::fs

void ReadFile(uint64_t fh, struct iovec* iov, int niov, off_t offset, ssize_t* bytesRead,
              DizCallbackFunc cb, void* cbArg) {
  if (iov == nullptr || niov < 1) return vekt::fs::Refuse("ReadFile", EINVAL, cb, cbArg);
  vekt::fs::Read(fh, iov[0].iov_base, iov[0].iov_len, offset, bytesRead, nullptr, cb, cbArg);
}

void WriteFile(uint64_t fh, struct iovec* iov, int niov, off_t offset, ssize_t* bytesWritten,
               bool waitForFlush, DizCallbackFunc cb, void* cbArg) {
  if (iov == nullptr || niov < 1) return vekt::fs::Refuse("WriteFile", EINVAL, cb, cbArg);
  vekt::fs::Write(fh, iov[0].iov_base, iov[0].iov_len, offset, bytesWritten, waitForFlush, cb,
                  cbArg);
}
