// Writing file data without blocking: one write request, a buffered write, a stream's write.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cluster/call/async.h"
#include "file/async/async_chunk_fids.h"
#include "file/data/chunk_write.h"
#include "file/data/data_hooks.h"
#include "file/writeback/file_writer.h"
#include "vekt/export.h"

namespace vekt::fs {

class AsyncAttributes;
class ClientCore;
class DataPath;
class FileCaches;
class InodePlus;
class VekClntWriteBuffer;
struct WritePiece;

// Where an asynchronous write's steps run, and how it moves the file's time. The defaults: every
// step on the file's queue, and the time moved by a request of its own after each write that needs
// it.
struct WriteRoute {
  // The first try is sent from the calling thread, and its reply goes on on the file's queue: for
  // a flusher thread, which is then free for the next buffer.
  bool sendHere = false;
  // The time is moved as a blocking write moves it: once for many writes, by the idle flusher or
  // the file's next flush, where there is an idle flusher.
  bool deferMtime = false;
};

// A facet of VekClient, which the blocking write paths hand their work to while the process runs
// its data operations asynchronously. Thread-safe. What an argument points to must outlive the
// operation; null `creds` mean the operation's user.
//
// The requests about one file run on that file's work queue. What must wait for buffers to be sent
// (the throttles, an overlapping buffer, the flush after a failure) waits on a thread of its own,
// because the sends need that queue; the writers of a file meanwhile keep their order.
class VEKT_EXPORT AsyncWrites : public AsyncWriter, public AsyncFlusher {
 public:
  // One request of a stream's write: 1 MiB, cut at the file's pages, starting inside one.
  static constexpr int kMaxRequest = 1 << 20;
  static constexpr size_t kMaxRequestIov = kMaxRequest / 8192 + 1;

  AsyncWrites(ClientCore& core, DataPath& data, FileCaches& caches, AsyncAttributes& attrs);

  // Takes over the sends of queued buffers, and the blocking writes too if the process runs its
  // data operations asynchronously; and gives them back.
  void StartAsyncWrites(DataHooks& hooks);
  void StopAsyncWrites(DataHooks& hooks);

  // Sends one prepared write, working in `*write`, under the reply policy, and then has the server
  // move the file's modification time if the write did not. Ends on the file's queue with 0 or an
  // errno: the server's, the transport's, or that of the container cache when no server holds the
  // chunk's container.
  Async DoWriteRPCAsync(WriteRpcArgs args, ChunkWrite* write, WriteRoute route = {});

  // As BufferFlusher::FlushWriteBuffer, for a buffer whose turn has come. Ends it.
  Async FlushWriteBufferAsync(VekClntWriteBuffer* buffer, WriteRoute route = {});

  // As FileWriter::WriteBuffered: places all of the `length` bytes of `iov` in the file's buffers,
  // or fails with an errno after every buffer of the file has been sent. The file's writers are
  // served in the order in which they started. The caller holds `inode`.
  Async WriteBufferedAsync(Inode* inode, uint64_t startOff, int length, std::span<const iovec> iov,
                           WriteOptions options);

  // A stream's write of `length` bytes, at `position` if `pwrite`, else at the stream's position,
  // which a success moves on. It is one turn among the file's writers, however many requests it
  // takes. Ends with 0 or an errno; `*bytesWritten`, which the caller has set
  // to 0, then holds the bytes written or -1. A refusal (EBADF for a closed stream, EINVAL for an
  // invalid inode or range) ends at once and is no failure of the file's.
  Async WriteAsync(InodePlus* stream, bool pwrite, const void* buf, uint64_t position, int length,
                   int* bytesWritten, const CredentialsMsg* creds = nullptr);
  // Keeps `err` as the file's write failure unless it has one, as a failure of its buffers is
  // kept: for a write whose caller has already been told it succeeded, so that the file's next
  // flush, sync or close reports what became of it.
  void KeepWriteFailure(Inode& inode, int err);
  // The same for one request's worth: at most kMaxRequestIov iovecs, which describe the data page
  // by page of the file, and kMaxRequest bytes. The iovecs are copied; the data is not.
  Async WriteVAsync(InodePlus* stream, bool pwrite, std::span<const iovec> iov, uint64_t position,
                    int length, int* bytesWritten, const CredentialsMsg* creds = nullptr);

  // The hand-overs. Never on a dispatch, RPC or executor thread.
  int DoWriteRPCSyncWrapper(const WriteRpcArgs& args, ChunkWrite& write) override;
  int WriteBufferedSyncWrapper(Inode& inode, uint64_t startOff, int length,
                               std::span<const iovec> iov, const WriteOptions& options) override;
  int WriteSyncWrapper(InodePlus& stream, bool pwrite, const void* buf, uint64_t position,
                       int length) override;
  // The write queue's sends, in either mode.
  void StartFlush(VekClntWriteBuffer& buffer, CallbackFunc* done, void* arg) override;

 private:
  struct RequestIov {
    std::array<iovec, kMaxRequestIov> iov;
    size_t count = 0;
  };

  Async PlaceAsync(Inode* inode, uint64_t startOff, int length, std::span<const iovec> iov,
                   WriteOptions options);
  Async AddClustersToBufferAsync(Inode* inode, WritePiece* piece);
  Async QueuedFlushAsync(VekClntWriteBuffer* buffer, CallbackFunc* done, void* arg,
                         WriteRoute route);
  Async StreamWriteAsync(InodePlus* stream, bool pwrite, const uint8_t* buf, RequestIov given,
                         uint64_t position, int length, int* bytesWritten,
                         const CredentialsMsg* creds);

  ClientCore& core_;
  DataPath& data_;
  AsyncAttributes& attrs_;
  AsyncChunkFids fids_;
};

}  // namespace vekt::fs
