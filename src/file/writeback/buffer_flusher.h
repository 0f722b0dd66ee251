// Makes a client's write buffers, sends them and ends them.
#pragma once

#include <condition_variable>
#include <mutex>

#include "file/data/recycler.h"
#include "vekt/export.h"

namespace vekt::fs {

class ChunkFids;
class ChunkWrite;
class ClientCore;
class DataHooks;
class Inode;
class TimeUpdates;
class VekClntWriteBuffer;
struct WritePiece;
struct WriteRpcArgs;

// Thread-safe.
class VEKT_EXPORT BufferFlusher {
 public:
  BufferFlusher(ClientCore& core, ChunkFids& chunks, TimeUpdates& times, const DataHooks& hooks);
  ~BufferFlusher();

  // An empty buffer that starts where `piece` does. Fails if the writer has no credentials.
  [[nodiscard]] int CreateNewBuffer(Inode& inode, const WritePiece& piece,
                                    VekClntWriteBuffer** buffer);
  // May drop the last hold on the buffer's inode, and so block.
  void FreeBuffer(VekClntWriteBuffer* buffer);
  // Blocks until every buffer has been freed.
  void AwaitBuffers();

  // Sends a submitted buffer whose turn has come, once more if its chunk's fid is stale, and ends
  // with FlushWriteBufferDone. Blocks. A file that has a flush error sends nothing.
  int FlushWriteBuffer(VekClntWriteBuffer& buffer);
  // The first step of every flush: completes the request in `*args`. Returns the file's flush
  // error, with which the flush is to end unsent.
  static int BeginFlush(VekClntWriteBuffer& buffer, WriteRpcArgs* args);
  // Makes a failure the file's flush error, gives the pages back and marks the buffer clean.
  static int FlushWriteBufferDone(VekClntWriteBuffer& buffer, int err);

  // Sends one prepared write under the reply policy, working in `write`, and sees to the file's
  // modification time. Blocks.
  [[nodiscard]] int DoWriteRPC(const WriteRpcArgs& args, ChunkWrite& write);

  const DataHooks& hooks() const { return hooks_; }

 private:
  bool TryWrite(ChunkWrite& write);

  ClientCore& core_;
  ChunkFids& chunks_;
  TimeUpdates& times_;
  const DataHooks& hooks_;
  Recycler<VekClntWriteBuffer> spare_;

  std::mutex mutex_;
  std::condition_variable allFreed_;
  size_t numBuffers_ = 0;  // Guarded by mutex_.
};

}  // namespace vekt::fs
