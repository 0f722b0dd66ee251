#include "file/async/async_writes.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "base/iov_array.h"
#include "cluster/call/fsrv_comms.h"
#include "cluster/client_core.h"
#include "dispatch/dispatch_workers.h"
#include "dispatch/work_area/corra_timer.h"
#include "file/async/async_attributes.h"
#include "file/async/start_and_wait.h"
#include "file/data/data_errors.h"
#include "file/data/data_path.h"
#include "file/data/file_layout.h"
#include "file/handle/inode_plus.h"
#include "file/inode/inode.h"
#include "file/path/file_caches.h"
#include "file/writeback/client_write_buffer.h"
#include "file/writeback/inode_write_state.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The file's write state, which its first write makes; null without the memory for it.
InodeWriteState* WriteStateOrNull(DataPath& data, Inode& inode) {
  try {
    return &data.WriteStateOf(inode);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

AsyncWrites::AsyncWrites(ClientCore& core, DataPath& data, FileCaches& caches,
                         AsyncAttributes& attrs)
    : core_(core), data_(data), attrs_(attrs), fids_(core, caches.fidmap()) {}

void AsyncWrites::StartAsyncWrites(DataHooks& hooks) {
  hooks.SetAsyncFlusher(this);
  if (g_settings.useAsyncDataProcs) hooks.SetAsyncWriter(this);
}

void AsyncWrites::StopAsyncWrites(DataHooks& hooks) {
  hooks.SetAsyncWriter(nullptr);
  hooks.SetAsyncFlusher(nullptr);
}

Async AsyncWrites::DoWriteRPCAsync(WriteRpcArgs args, ChunkWrite* write, WriteRoute route) {
  Inode& inode = *args.inode;
  const uint32_t queue = QueueOf(inode.primaryFid());
  if (!route.sendHere) co_await OnQueue(queue);
  write->Start(args);
  for (;;) {
    CallTry attempt;
    int err = co_await FsrvComms::GetBinding(core_, write->target(), Access::kUpdate, &attempt);
    if (attempt.binding == nullptr) {
      write->NoServer(err);
      break;
    }
    SendOptions send;
    if (!write->PrepareTry(attempt, &send)) break;
    err = co_await FsrvComms::SendRequestToServer(
        core_, attempt, &write->request(), &write->reply(), send, /*checkAlive=*/true, queue);
    write->TraceTiming(attempt, err);
    const int status = err == 0 ? write->reply().status() : 0;
    const int verdict = co_await FsrvComms::HandleServerReply(
        core_, err, status, attempt, write->target(), Access::kUpdate, &write->counter(),
        core_.calls().Mount());
    if (!write->Judged(attempt, err, verdict)) break;
  }
  const int err = write->Finish();
  if (err != 0 || !write->needsMtimeUpdate()) co_return err;
  if (route.deferMtime) {
    if (data_.QueueMtimeUpdate(inode, args.wreq->creds())) co_return 0;
  } else if (inode.chunkSize() == 0 || g_isCorra) {
    // A file without chunks keeps its data in the primary fid, whose server moves the time itself.
    co_return 0;
  }
  co_return co_await attrs_.SetMtimeAsync(inode.primaryFid(), &args.wreq->creds());
}

Async AsyncWrites::FlushWriteBufferAsync(VekClntWriteBuffer* buffer, WriteRoute route) {
  WriteRpcArgs args;
  int err = BufferFlusher::BeginFlush(*buffer, &args);
  if (err == 0) {
    err = co_await DoWriteRPCAsync(args, &buffer->write, route);
    if (err == ESTALE) {
      FidLookup lookup = ChunkFids::LookupFor(*args.inode, args.offsetInPrimary, /*isUpdate=*/true);
      data_.ForgetFid(lookup);
      err = co_await fids_.GetFidForOffsetAsync(&lookup, &args.wreq->creds());
      if (err == 0) {
        lookup.fid.CopyTo(args.wreq->mutable_fid());
        route.sendHere = false;
        err = co_await DoWriteRPCAsync(args, &buffer->write, route);
      }
    }
  }
  co_return BufferFlusher::FlushWriteBufferDone(*buffer, err);
}

void AsyncWrites::StartFlush(VekClntWriteBuffer& buffer, CallbackFunc* done, void* arg) {
  // The flusher's own copy into the socket lets the flushers send side by side, where the file's
  // one queue would send one buffer after another. Without the asynchronous machines the blocking
  // writes defer the file's time; a queued one keeps to that, so that it costs no request more.
  const WriteRoute route = {.sendHere = true, .deferMtime = !g_settings.useAsyncDataProcs};
  // Without the work queues no reply could end the buffer: the flusher then sends it and waits.
  if (StartDispatchWorkers(WorkerRole::kFileServer) != 0)
    return done(arg, buffer.FlushWrite(nullptr));
  QueuedFlushAsync(&buffer, done, arg, route)
      .Start([](void*, int) {}, nullptr, WAPool::kVekClientWrite);
}

Async AsyncWrites::QueuedFlushAsync(VekClntWriteBuffer* buffer, CallbackFunc* done, void* arg,
                                    WriteRoute route) {
  const int err = co_await FlushWriteBufferAsync(buffer, route);
  // The buffer ends where its reply left it, on the file's queue, so that no step stuck on the
  // cluster can keep it from ending. Only a last hold on its file whose drop must wait (a deleted
  // file's unlink, read-aheads still running) goes with the end to a thread kept for ends, which
  // those steps cannot all hold.
  if (buffer->inode.TryReset()) {
    done(arg, err);
    co_return 0;
  }
  // Refused (no thread could be had for it), the step did not run: the buffer ends here rather
  // than never.
  const int refused = co_await BlockingEnd([=] {
    done(arg, err);
    return 0;
  });
  if (refused != 0) done(arg, err);
  co_return 0;
}

Async AsyncWrites::WriteBufferedAsync(Inode* inode, uint64_t startOff, int length,
                                      std::span<const iovec> iov, WriteOptions options) {
  // Taken on the starting thread, so that the order of the turns is that of the starts.
  InodeWriteState* const made = WriteStateOrNull(data_, *inode);
  if (made == nullptr) co_return ENOMEM;
  InodeWriteState& state = *made;
  (void)co_await CompletionOn(QueueOf(inode->primaryFid()),
                              [&](CallbackFunc* cb, void* arg) { state.AwaitWriterTurn(cb, arg); });
  const int err = co_await PlaceAsync(inode, startOff, length, iov, options);
  state.EndWriterTurn();
  co_return err;
}

Async AsyncWrites::PlaceAsync(Inode* inode, uint64_t startOff, int length,
                              std::span<const iovec> iov, WriteOptions options) {
  VEKT_TRACE(Client, Debug, " -- Enter WriteBuffered -- %s, start off %lu, len %d", inode->name(),
             startOff, length);
  // Placing runs on whichever thread the write is on: the turns keep the order, and the buffers
  // have locks of their own. So a write that waits for nothing never changes threads; one that
  // waits, for its turn or its buffers, goes on on its file's queue, so that the writes of many
  // files spread over the queues as their files do, wherever they started.
  const uint32_t queue = QueueOf(inode->primaryFid());
  int err = FileWriter::CheckWrite(*inode, startOff, length, iov);
  if (err != 0) co_return err;

  VekClntFileAttr fattr;
  if (FileWriter::SetIdBitsToClear(*inode, &fattr)) {
    (void)co_await attrs_.SetAttrAsync(inode->primaryFid(), &fattr, /*perm=*/true, nullptr,
                                       /*flush=*/false, options.creds);
  }

  InodeWriteState* const made = WriteStateOrNull(data_, *inode);
  if (made == nullptr) co_return ENOMEM;
  InodeWriteState& state = *made;
  WritePiece piece = data_.BeginWrite(*inode, startOff, iov, options);
  CredentialsMsg writer;
  const uint64_t end = startOff + length;
  while (err == 0 && piece.offsetInPrimary < end) {
    if ((err = state.hasFlushError()) != 0) break;
    FidLookup lookup = ChunkFids::LookupFor(*inode, piece.offsetInPrimary, /*isUpdate=*/true);
    err = co_await fids_.GetFidForOffsetAsync(&lookup, options.creds);
    if (err != 0) break;
    const ChunkPiece cut = lookup.layout.Cut(piece.offsetInPrimary, end - piece.offsetInPrimary);
    piece.filelet = lookup.fid;
    piece.clusterOff = cut.offset;
    piece.lenLeft = static_cast<int>(cut.length);
    while (err == 0 && piece.lenLeft > 0) {
      // On a work queue, credentials of its own spare the buffers from finding out there who the
      // operation's user is. Elsewhere the thread's user serves, as for a blocking write, and lets
      // the small writes of one user share a buffer cheaply.
      if (piece.creds == nullptr && CurrentWorkQueue() != 0) {
        err = co_await FsrvComms::AddCredentials(core_, nullptr, &writer);
        piece.creds = &writer;
        if (err != 0) break;
      }
      err = co_await AddClustersToBufferAsync(inode, &piece);
      if (err == 0 && FileWriter::MustThrottle(state)) {
        (void)co_await Blocking([&state] {
          FileWriter::ThrottleWriter(state);
          return 0;
        });
        co_await OnQueue(queue);
      }
    }
  }
  if (err == 0 && length > 0) err = state.hasFlushError();
  if (err == 0) {
    VEKT_TRACE(Client, Debug, " -- Exit WriteBuffered -- %s, start off %lu", inode->name(),
               piece.offsetInPrimary);
    co_return 0;
  }

  // The flush waits for the sends, which need the work queues.
  const auto flush = [inode] { return inode->FlushBuffers(0, /*wait=*/true); };
  int flushErr = co_await OnExecutor(flush);
  if (flushErr == ESRCH) flushErr = co_await Blocking(flush);
  VEKT_TRACE(Client, Err,
             "-- Exit WriteBuffered -- %s, start off %lu, AddClustersErr %d FlushBuffersErr %d",
             inode->name(), piece.offsetInPrimary, err, flushErr);
  co_return PositiveError(err);
}

Async AsyncWrites::AddClustersToBufferAsync(Inode* inode, WritePiece* piece) {
  const uint64_t start = piece->offsetInPrimary;
  VekClntWriteBuffer* buffer = nullptr;
  int err = data_.PlaceClusters(*inode, *piece, &buffer);
  if (err != 0) co_return err;
  if (buffer != nullptr) {
    InodeWriteState& state = data_.WriteStateOf(*inode);
    if (!state.MayGo(buffer)) {
      (void)co_await Blocking([&state, buffer] {
        state.AwaitTurn(buffer);
        return 0;
      });
      co_await OnQueue(inode->primaryFid());
    }
    err = co_await FlushWriteBufferAsync(buffer);
    data_.FreeBuffer(buffer);
  }
  co_return FileWriter::EndPlacement(*inode, start, *piece, err);
}

Async AsyncWrites::WriteAsync(InodePlus* stream, bool pwrite, const void* buf, uint64_t position,
                              int length, int* bytesWritten, const CredentialsMsg* creds) {
  return StreamWriteAsync(stream, pwrite, static_cast<const uint8_t*>(buf), {}, position, length,
                          bytesWritten, creds);
}

Async AsyncWrites::WriteVAsync(InodePlus* stream, bool pwrite, std::span<const iovec> iov,
                               uint64_t position, int length, int* bytesWritten,
                               const CredentialsMsg* creds) {
  // Refused before the copy, which has room for one request only.
  if (iov.size() > kMaxRequestIov || length < 0 || length > kMaxRequest ||
      IovLength(iov) < static_cast<size_t>(length)) {
    VEKT_TRACE(Client, Err, "write refused: %lld iovecs of %lld bytes for a length of %d",
               iov.size(), IovLength(iov.first(std::min(iov.size(), kMaxRequestIov))), length);
    *bytesWritten = -1;
    return Async::Ready(EINVAL);
  }
  RequestIov copy;
  std::ranges::copy(iov, copy.iov.begin());
  copy.count = iov.size();
  return StreamWriteAsync(stream, pwrite, nullptr, copy, position, length, bytesWritten, creds);
}

Async AsyncWrites::StreamWriteAsync(InodePlus* stream, bool pwrite, const uint8_t* buf,
                                    RequestIov given, uint64_t position, int length,
                                    int* bytesWritten, const CredentialsMsg* creds) {
  const StreamCore::Operation operation(*stream);
  uint64_t startOff = pwrite ? position : stream->curPos();
  int err = 0;
  if (!operation) {
    err = EBADF;
  } else if (length < 0 || startOff > INT64_MAX) {
    err = EINVAL;
  } else {
    VEKT_TRACE(Client, Debug, " -- Enter libhdfs write -- File %s, startOff: %llu, length: %llu",
               stream->inode().name(), startOff, length);
    if (length > 0 && !stream->inode().valid()) {
      VEKT_TRACE(Client, Err,
                 "write failed for file %s, startOff: %llu, length: %llu, error: Invalid inode ",
                 stream->inode().name(), startOff, length);
      err = EINVAL;
    } else if (length > 0 && !FileLayout::Of(stream->inode()).Holds(startOff, length)) {
      err = EFBIG;  // Before any request: a refused write leaves the file as it was.
    } else if (length > 0 && !stream->skipCache) {
      stream->invalidateCachePages(startOff, startOff + length - 1);
    }
  }

  Inode* const inode = operation ? &stream->inode() : nullptr;
  // The whole write is one turn, so that no other write of the file comes between its requests.
  // A write that waits for the turn goes on on the file's queue; one that finds it free stays.
  InodeWriteState* const turn = err == 0 && length > 0 ? WriteStateOrNull(data_, *inode) : nullptr;
  if (err == 0 && length > 0 && turn == nullptr) err = ENOMEM;
  if (turn != nullptr) {
    (void)co_await CompletionOn(QueueOf(inode->primaryFid()), [turn](CallbackFunc* cb, void* arg) {
      turn->AwaitWriterTurn(cb, arg);
    });
  }
  for (int left = length; err == 0 && left > 0;) {
    const int request = std::min(left, kMaxRequest);
    std::span<const iovec> iov = std::span(given.iov).first(given.count);
    if (buf != nullptr) {
      iov = fillIov(given.iov, const_cast<uint8_t*>(buf), startOff, request);
      buf += request;
    }
    const WriteOptions options = {.flushInline = stream->flushInline, .creds = creds};
    err = co_await PlaceAsync(inode, startOff, request, iov, options);
    if (err != 0) {
      VEKT_TRACE(Client, Err, "write failed, file %s, error: %s(%lld)", inode->name(),
                 STRERROR(err), err);
      // The file's later writes fail too; a refusal of its arguments is not the file's failure.
      if (err != EINVAL && err != EFBIG) turn->RecordFailure(err);
      break;
    }
    VEKT_TRACE(Client, Debug, "libhdfs write: File %s, bytesWritten: %d", inode->name(), request);
    *bytesWritten += request;
    startOff += request;
    left -= request;
  }
  if (turn != nullptr) turn->EndWriterTurn();

  if (err != 0) {
    *bytesWritten = -1;
  } else if (!pwrite) {
    stream->MoveAfterWrite(startOff);
  }
  VEKT_TRACE_AT(Module::Client,
                err == 0 || err == ENOSYS || err == EMOVED || err == EMOVED2 ? TraceLevel::Debug
                                                                             : TraceLevel::Err,
                " -- Exit libhdfs write -- File %s, startOff: %llu,length: %llu, bytesWritten: %d",
                inode != nullptr ? inode->name() : "null", startOff, length, *bytesWritten);
  co_return err;
}

void AsyncWrites::KeepWriteFailure(Inode& inode, int err) {
  if (err == 0) return;
  // Without the memory for the file's first state the failure goes unkept, rather than out of the
  // caller's step as a throw; the file has no buffers then.
  if (InodeWriteState* state = WriteStateOrNull(data_, inode)) state->RecordFailure(err);
}

int AsyncWrites::DoWriteRPCSyncWrapper(const WriteRpcArgs& args, ChunkWrite& write) {
  return StartAndWait(DoWriteRPCAsync(args, &write), &args.wreq->creds());
}

int AsyncWrites::WriteBufferedSyncWrapper(Inode& inode, uint64_t startOff, int length,
                                          std::span<const iovec> iov, const WriteOptions& options) {
  const int err = StartAndWait(WriteBufferedAsync(&inode, startOff, length, iov, options));
  return err == 0 ? length : -err;
}

int AsyncWrites::WriteSyncWrapper(InodePlus& stream, bool pwrite, const void* buf,
                                  uint64_t position, int length) {
  int bytesWritten = 0;
  const int err = StartAndWait(WriteAsync(&stream, pwrite, buf, position, length, &bytesWritten));
  if (err != 0) errno = err;
  return bytesWritten;
}

}  // namespace vekt::fs
