/*
 * Carries write buffers through their life: makes them, sends their data and takes them back for
 * reuse. A flush seals the buffer into the arguments of a write, sends that with retries, and ends
 * in FlushWriteBufferDone, which records the outcome with the file's write state. Freeing is a
 * separate, later step. A count of live buffers, guarded by the mutex, lets AwaitBuffers block
 * until the last one has come back.
 */
#include "file/writeback/buffer_flusher.h"

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/data/chunk_fids.h"
#include "file/data/data_errors.h"
#include "file/data/data_hooks.h"
#include "file/inode/inode.h"
#include "file/writeback/client_write_buffer.h"
#include "file/writeback/inode_write_state.h"
#include "file/writeback/time_updates.h"

namespace vekt::fs {
namespace {

void TraceFlush(const char* stage, const VekClntWriteBuffer& buffer) {
  const WriteFileRequest& request = buffer.writeReq;
  VEKT_TRACE(Client, Debug,
             "FlushWrite %s: File: %s, %lld, len: %lld, fid: %llu.%llu.%llu, off: %lld, wirelen: "
             "%lld, niov %lld",
             stage, buffer.inode->name(), buffer.builder.startPos(), request.count(),
             VEKT_FID(request.fid()), request.offset(), buffer.builder.wirelen(),
             buffer.builder.sendIov().size());
}

}  // namespace

BufferFlusher::BufferFlusher(ClientCore& core, ChunkFids& chunks, TimeUpdates& times,
                             const DataHooks& hooks)
    : core_(core), chunks_(chunks), times_(times), hooks_(hooks) {}

BufferFlusher::~BufferFlusher() = default;

int BufferFlusher::CreateNewBuffer(Inode& inode, const WritePiece& piece,
                                   VekClntWriteBuffer** buffer) {
  // Held by a unique_ptr until Start succeeds, so a failed start destroys the buffer and leaves
  // the count as it was.
  std::unique_ptr<VekClntWriteBuffer> fresh = spare_.Take(core_, *this);
  if (const int err = fresh->Start(inode, piece)) return err;
  *buffer = fresh.release();
  const std::lock_guard lock(mutex_);
  ++numBuffers_;
  return 0;
}

void BufferFlusher::FreeBuffer(VekClntWriteBuffer* buffer) {
  // The buffer must be empty and without its inode before it goes to the spares, where another
  // thread may take it at once. Dropping the inode can block, so all this happens outside the
  // mutex.
  buffer->builder.Reset(buffer->releaseShmPages);
  buffer->inode.reset();
  spare_.Give(std::unique_ptr<VekClntWriteBuffer>(buffer));
  // Notifies under the lock: the client may be destroyed as soon as that is free.
  const std::lock_guard lock(mutex_);
  if (--numBuffers_ == 0) allFreed_.notify_all();
}

void BufferFlusher::AwaitBuffers() {
  std::unique_lock lock(mutex_);
  allFreed_.wait(lock, [&] { return numBuffers_ == 0; });
}

int BufferFlusher::BeginFlush(VekClntWriteBuffer& buffer, WriteRpcArgs* args) {
  *args = buffer.Seal();
  // Checked after sealing, so `*args` is complete even when the flush is not to be sent.
  const int err = InodeWriteState::Of(*buffer.inode)->hasFlushError();
  if (err == 0) TraceFlush("begin", buffer);
  return err;
}

int BufferFlusher::FlushWriteBuffer(VekClntWriteBuffer& buffer) {
  WriteRpcArgs args;
  int err = BeginFlush(buffer, &args);
  // An unsent flush takes the same way out, since that is what returns the pages and marks the
  // buffer clean.
  if (err != 0) return FlushWriteBufferDone(buffer, err);

  err = DoWriteRPC(args, buffer.write);
  // The chunk's cached fid is out of date. It is forgotten first, or the lookup could return it
  // again. `args.wreq` points at `buffer.writeReq`, so the second send sees the new fid without
  // another Seal. A second ESTALE is final, and a failed lookup ends the flush with its own error.
  if (err == ESTALE) {
    FidLookup lookup = ChunkFids::LookupFor(*buffer.inode, args.offsetInPrimary, /*isUpdate=*/true);
    chunks_.ForgetFid(lookup);
    err = chunks_.GetFidForOffset(lookup, &buffer.writeReq.creds());
    if (err == 0) {
      lookup.fid.CopyTo(buffer.writeReq.mutable_fid());
      err = DoWriteRPC(args, buffer.write);
    }
  }
  return FlushWriteBufferDone(buffer, err);
}

int BufferFlusher::FlushWriteBufferDone(VekClntWriteBuffer& buffer, int err) {
  err = PositiveError(err);
  const Inode& inode = *buffer.inode;
  if (err == 0) {
    TraceFlush("done", buffer);
  } else {
    VEKT_TRACE(Client, Err,
               "FlushWrite failed: File %s, error: %s(%lld), pfid %llu.%llu.%llu, off %lld, fid "
               "%llu.%llu.%llu",
               inode.name(), STRERROR(err), err, VEKT_FID(inode.primaryFid()),
               buffer.builder.startPos(), VEKT_FID(buffer.writeReq.fid()));
  }
  // The traces above read the builder, so the reset follows them. It precedes MarkBufferClean, so
  // the pages are back by the time the buffer counts as clean.
  buffer.builder.Reset(buffer.releaseShmPages);
  InodeWriteState::Of(inode)->MarkBufferClean(&buffer, err);
  return err;
}

int BufferFlusher::DoWriteRPC(const WriteRpcArgs& args, ChunkWrite& write) {
  // An installed async writer takes over the whole write, and the retry loop and the deferred time
  // update below are skipped.
  if (AsyncWriter* async = hooks_.asyncWriter()) {
    return PositiveError(async->DoWriteRPCSyncWrapper(args, write));
  }
  write.Start(args);
  while (TryWrite(write)) {
  }
  const int err = write.Finish();
  if (err == 0 && write.needsMtimeUpdate())
    times_.DeferMtimeUpdate(*args.inode, args.wreq->creds());
  return err;
}

// Returns whether to try again.
bool BufferFlusher::TryWrite(ChunkWrite& write) {
  // Each try starts with a fresh record and asks for the binding again, so a retry can go to
  // another server than the last.
  CallTry attempt;
  int err = 0;
  attempt.binding = core_.GetCidCache().GetBinding(write.target().cid, /*isUpdate=*/true,
                                                   &attempt.serverId, &err);
  // Without a server there is nothing to send. The write keeps the error, which DoWriteRPC gets
  // from Finish.
  if (attempt.binding == nullptr) {
    write.NoServer(err);
    return false;
  }
  SendOptions send;
  if (!write.PrepareTry(attempt, &send)) return false;
  err = CallLoop::Transmit(attempt, &write.request(), &write.reply(), send);
  write.TraceTiming(attempt, err);
  // The reply's status counts only if the transmission succeeded; otherwise 0 is passed beside the
  // transport error.
  const int verdict =
      core_.calls().HandleRpcReply(err, err == 0 ? write.reply().status() : 0, attempt,
                                   write.target(), Access::kUpdate, &write.counter());
  return write.Judged(attempt, err, verdict);
}

}  // namespace vekt::fs
