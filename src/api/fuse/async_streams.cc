// Opening, flushing and closing files by fid, without blocking.
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "api/fuse/async_frame.h"
#include "api/fuse/read_ahead.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "file/async/async_writes.h"
#include "file/handle/async_stream_reads.h"
#include "file/handle/inode_plus.h"
#include "file/inode/file_attr.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// How often a close looks again whether the stream's reads and read-ahead have ended.
constexpr std::chrono::milliseconds kDrainPoll{1};

// Closes a stream once nothing runs on it any more, its read-ahead included. The wait is here, on
// the file's queue: read-ahead that waits for the daemon's lock needs the executor once it has
// it, so a close that waited on the executor could hold the very thread that it needs.
Async CloseStream(VekClient* client, InodePlus* stream, bool flush, const CredentialsMsg* creds) {
  stream->BeginClose();
  while (!stream->Idle() || !stream->raDrained()) co_await Delay(kDrainPoll);
  co_return co_await client->CloseFileAsync(*stream, flush, creds);
}

Async OpenLL(VekClient* client, Fid fid, int flags, ReadAheadLock lock, bool skipOwnerPermCheck,
             hdfsFile* outHFile, const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  const hdfsStreamType type = StreamTypeOf(flags);
  InodeRef inode;
  int err = co_await client->OpenAsync(fid, &inode, /*failIfNotRegular=*/true, creds);
  co_await OnQueue(fid);
  if (err < 0) err = -err;
  if (err != 0) {
    *outHFile = nullptr;
    co_return err;
  }
  // The stream acts for the caller that the daemon names, not for the queue's thread.
  std::unique_ptr<InodePlus> stream = std::make_unique<InodePlus>(
      *client, std::move(inode), StreamOptions{.type = type, .creds = creds, .lock = lock});
  bool truncate = false;
  err = TruncationAtOpen(flags, &truncate);
  if (err == 0 && truncate) {
    VekClntFileAttr truncation;
    truncation.mask = SATruncateBit;
    truncation.fileSize = 0;
    const Fid primary = stream->inode().primaryFid();
    err = co_await client->SetAttrAsync(primary, &truncation, skipOwnerPermCheck, nullptr,
                                        /*flush=*/true, creds);
    co_await OnQueue(fid);
  }
  if (err == 0) err = FinishOpenStream(*stream, flags);
  if (err != 0) {
    // A failed open leaves nothing behind; the close's own result does not matter then.
    (void)co_await CloseStream(client, stream.get(), /*flush=*/false, creds);
    co_await OnQueue(fid);
    *outHFile = nullptr;
    co_return err;
  }
  *outHFile = new hdfsFile_internal{stream.release(), type};
  co_return 0;
}

// A handle on its way to the close. Should the close never begin (no frame, no work area, no
// workers), it is closed here, on the caller's thread and as the caller, so that the handle and
// its stream go whatever happens, as the close promises.
class PendingClose {
 public:
  PendingClose(hdfsFS fs, hdfsFile file, bool flush, const CredentialsMsg* creds)
      : fs_(fs), file_(file), flush_(flush), creds_(creds) {}
  PendingClose(PendingClose&& other) noexcept
      : fs_(other.fs_),
        file_(std::exchange(other.file_, nullptr)),
        flush_(other.flush_),
        creds_(other.creds_) {}
  PendingClose(const PendingClose&) = delete;
  PendingClose& operator=(const PendingClose&) = delete;
  PendingClose& operator=(PendingClose&&) = delete;
  ~PendingClose() {
    if (file_ == nullptr) return;
    std::optional<ScopedUser> as;
    // Short of memory even for that, it closes as the thread's user rather than not at all.
    try {
      if (creds_ != nullptr) as.emplace(UserInfo::From(*creds_));
    } catch (const std::bad_alloc&) {
      as.reset();
    }
    (void)CloseHandle(kFuseLl, fs_, std::exchange(file_, nullptr), flush_);
  }

  hdfsFile Take() { return std::exchange(file_, nullptr); }

 private:
  hdfsFS fs_;
  hdfsFile file_;
  bool flush_;
  const CredentialsMsg* creds_;
};

// Frees the handle and its stream, whatever the close says.
Async CloseLL(VekClient* client, PendingClose pending, bool flush, const CredentialsMsg* creds) {
  const std::unique_ptr<hdfsFile_internal> handle(pending.Take());
  const std::unique_ptr<InodePlus> stream(std::exchange(handle->file, nullptr));
  const Fid fid = stream->inode().primaryFid();
  co_await OnQueue(fid);
  const int err = co_await CloseStream(client, stream.get(), flush, creds);
  co_await OnQueue(fid);
  ReleaseReadAheadSession(*stream);
  co_return err;
}

Async FlushLL(InodePlus* stream, Fid fid) {
  co_await OnQueue(fid);
  // Held until the last use of the stream, so that a close waits for it.
  const StreamCore::Operation operation(*stream);
  if (!operation) co_return EPERM;
  const int err = co_await OnExecutor([&] { return stream->flushBuffers(); });
  co_await OnQueue(fid);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "flush_ll failed on fid %llu.%llu.%llu with error %d", VEKT_FID(fid),
                     err);
    co_return err < 0 ? EBADF : err;
  }
  VEKT_ASYNC_TRACE(Debug, " -- Exit: flush_ll on fid -- %llu.%llu.%llu", VEKT_FID(fid));
  co_return 0;
}

// A count of bytes, 0 at the end of the file, or a negated errno: one that got nothing because no
// page could be had is a failure, never the end.
Async ReadLL(VekClient* client, InodePlus* stream, Fid fid, iovec* iov, int* outIovCount,
             uint64_t offset, uint32_t length, bool* eofp, Page** pages, int* pread, int dora,
             int skipCache, const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  VEKT_ASYNC_TRACE(Info, "Enter read_ll: offset %llu length %llu dora %d skip_cache %d ", offset,
                   length, dora, skipCache);
  const bool direct = ReadsDirectly(*stream, offset, length, dora, skipCache, creds);
  *pread = direct ? 1 : 0;
  int n = 0;
  if (direct) {
    (void)co_await AsyncStreamReads::PreadvllAsync(*stream, *client, offset, length, iov,
                                                   outIovCount, pages, creds, &n);
  } else {
    (void)co_await AsyncStreamReads::ReadvllAsync(*stream, *client, offset, length, iov,
                                                  outIovCount, pages, creds, &n);
  }
  co_await OnQueue(fid);
  // Decided by the count alone: errno on this thread may hold anything.
  if (n == 0) *eofp = true;
  VEKT_ASYNC_TRACE(Info, "Exit read_ll: offset %llu length %llu bytesread %lld error %d pread %d",
                   offset, length, n, n < 0 ? -n : 0, *pread);
  co_return n;
}

// One request's worth of the daemon's write: the byte count, or a negated errno. The data is not
// copied, so the caller's buffers stay with the operation until the callback.
Async WritevLL(VekClient* client, InodePlus* stream, Fid fid, const iovec* iov, int iovCount,
               uint64_t offset, uint32_t length, const CredentialsMsg* creds) {
  co_await OnQueue(fid);
  VEKT_ASYNC_TRACE(Debug, " -- Enter writev -- File %llu.%llu.%llu , startOff: %llu, length: %llu",
                   VEKT_FID(fid), offset, length);
  int written = 0;
  const std::span<const iovec> pieces(iov, static_cast<size_t>(iovCount));
  const int err = co_await client->WriteVAsync(stream, /*pwrite=*/true, pieces, offset,
                                               static_cast<int>(length), &written, creds);
  co_await OnQueue(fid);
  if (err != 0) {
    VEKT_ASYNC_TRACE(Err, "write failed, file %llu.%llu.%llu, error: %d", VEKT_FID(fid), err);
    co_return -err;
  }
  if (static_cast<uint32_t>(written) != length) {
    VEKT_ASYNC_TRACE(Err, "write failed, file %llu.%llu.%llu, asked %u, wrote %d", VEKT_FID(fid),
                     length, written);
    co_return -EIO;
  }
  co_return written;
}

Async FlushInoLL(VekClient* client, Fid fid) {
  co_await OnQueue(fid);
  const int err = co_await client->FlushBuffersAsync(fid);
  co_await OnQueue(fid);
  VEKT_ASYNC_TRACE(Debug, "Exit: flush_ino_ll fid err %d %llu.%llu.%llu", err, VEKT_FID(fid));
  co_return err;
}

}  // namespace

void open_async_ll(hdfsFS fs, FuseFid* f, int flags, int /*mode*/, FuseAsyncLockCbFunc* lockCb,
                   FuseAsyncUnlockCbFunc* unlockCb, uint64_t racbArg, bool skipOwnerPermCheck,
                   hdfsFile* outHFile, void* creds, CallbackFunc* cb, void* cbArg, void* /*owa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) {
    VEKT_ASYNC_TRACE(Err, "fs object is NULL");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  if (f == nullptr || outHFile == nullptr) {
    VEKT_ASYNC_TRACE(Err, "fid is NULL");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  const Fid fid = FidOf(f);
  VEKT_ASYNC_TRACE(Debug, " -- Enter FUSE support async open -- for fid %llu.%llu.%llu",
                   VEKT_FID(fid));
  const ReadAheadLock lock = {.falock = lockCb, .faunlock = unlockCb, .fuseCbArg = racbArg};
  Guarded(Reply::kErrorAndErrno, cb, cbArg, [&] {
    Launch(OpenLL(client, fid, flags, lock, skipOwnerPermCheck, outHFile, CredsOf(creds)),
           Reply::kErrorAndErrno, cb, cbArg, WAPool::kOpenLL);
  });
}

void closefile_async_ll(hdfsFS fs, hdfsFile file, bool flush, void* creds, CallbackFunc* cb,
                        void* cbArg, void* /*clwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) {
    VEKT_ASYNC_TRACE(Err, "NULL fs");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  if (file == nullptr || file->file == nullptr) {
    VEKT_ASYNC_TRACE(Err, "Invalid file object");
    return CallBackNow(Reply::kErrorNumber, cb, cbArg, EINVAL);
  }
  Guarded(Reply::kErrorNumber, cb, cbArg, [&] {
    Launch(CloseLL(client, PendingClose(fs, file, flush, CredsOf(creds)), flush, CredsOf(creds)),
           Reply::kErrorNumber, cb, cbArg, WAPool::kCloseLL);
  });
}

void writev_async_ll(hdfsFS fs, hdfsFile file, const struct iovec* iov, int iovCount,
                     uint64_t offset, uint32_t length, void* creds, CallbackFunc* cb, void* cbArg,
                     void* /*wwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  size_t total = 0;
  const bool iovsFit = iov != nullptr && iovCount > 0 &&
                       static_cast<size_t>(iovCount) <= AsyncWrites::kMaxRequestIov;
  for (int i = 0; iovsFit && i < iovCount; ++i) total += iov[i].iov_len;
  const char* refusal = client == nullptr                          ? "NULL fs"
                        : file == nullptr || file->file == nullptr ? "Invalid file object"
                        : (file->type & OUTPUT_STREAM) == 0
                            ? "For a write operation, file->type should be OUTPUT_STREAM"
                        : !iovsFit ? "writev: no iovecs, or more than one request holds"
                        : length > static_cast<uint32_t>(AsyncWrites::kMaxRequest) || total < length
                            ? "writev: a length above 1 MiB or above what the iovecs hold"
                            : nullptr;
  if (Refused(kAsyncTrace, refusal, Reply::kMinusOne, cb, cbArg)) return;
  InodePlus* const stream = file->file;
  const Fid fid = stream->inode().primaryFid();
  Guarded(Reply::kNegativeIsMinusOne, cb, cbArg, [&] {
    Launch(WritevLL(client, stream, fid, iov, iovCount, offset, length, CredsOf(creds)),
           Reply::kNegativeIsMinusOne, cb, cbArg, WAPool::kWritevLL);
  });
}

void flush_async_ll(hdfsFS fs, hdfsFile file, CallbackFunc* cb, void* cbArg, void* /*flwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr) {
    VEKT_ASYNC_TRACE(Err, "NULL fs");
    return CallBackNow(Reply::kErrorAndErrno, cb, cbArg, EINVAL);
  }
  if (file == nullptr || file->file == nullptr) {
    VEKT_ASYNC_TRACE(Err, "Invalid file object");
    return CallBackNow(Reply::kMinusOne, cb, cbArg, EINVAL);
  }
  const Fid fid = file->file->inode().primaryFid();
  VEKT_ASYNC_TRACE(Debug, " -- Enter: flush_ll on fid -- %llu.%llu.%llu", VEKT_FID(fid));
  Guarded(Reply::kMinusOne, cb, cbArg,
          [&] { Launch(FlushLL(file->file, fid), Reply::kMinusOne, cb, cbArg, WAPool::kFlushLL); });
}

void read_async_ll(hdfsFS fs, hdfsFile file, struct iovec* iov, int* outIovCount, uint64_t offset,
                   uint32_t length, bool* eofp, void* pageList, int* pread, int dora,
                   int skip_cache, void* creds, CallbackFunc* cb, void* cbArg, void* /*rwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  const char* refusal =
      client == nullptr                          ? "read_ll: File client object is NULL"
      : file == nullptr || file->file == nullptr ? "read_ll: File handle is NULL"
      : iov == nullptr                           ? "read_ll: iovecs is NULL"
      : outIovCount == nullptr || eofp == nullptr || pageList == nullptr || pread == nullptr
          ? "read_ll: NULL output"
      : length > INT32_MAX ? "read_ll: length above 2^31"
                           : nullptr;
  if (Refused(kAsyncTrace, refusal, Reply::kMinusOne, cb, cbArg)) return;
  *outIovCount = 0;
  InodePlus* const stream = file->file;
  const Fid fid = stream->inode().primaryFid();
  Guarded(Reply::kCount, cb, cbArg, [&] {
    Launch(ReadLL(client, stream, fid, iov, outIovCount, offset, length, eofp,
                  static_cast<Page**>(pageList), pread, dora, skip_cache, CredsOf(creds)),
           Reply::kCount, cb, cbArg, WAPool::kReadLL);
  });
}

void flush_ino_async_ll(hdfsFS fs, FuseFid* fuseFid, CallbackFunc* cb, void* cbArg,
                        void* /*fiwa*/) {
  VekClient* const client = GetVekClntFromFS(fs);
  if (client == nullptr || fuseFid == nullptr) {
    VEKT_ASYNC_TRACE(Debug, "flush_ino_ll failed with EINVAL");
    return CallBackNow(Reply::kMinusOne, cb, cbArg, EINVAL);
  }
  Guarded(Reply::kMinusOne, cb, cbArg, [&] {
    Launch(FlushInoLL(client, FidOf(fuseFid)), Reply::kMinusOne, cb, cbArg, WAPool::kFlushLL);
  });
}
