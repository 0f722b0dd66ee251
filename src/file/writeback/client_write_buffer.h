// Buffered data of one file and one writer, which goes out in one request.
#pragma once

#include <cstdint>

#include "base/intrusive_list.h"
#include "cluster/identity/thread_user.h"
#include "file/data/chunk_write.h"
#include "file/inode/inode_ref.h"
#include "file/writeback/request_builder.h"
#include "file/writeback/write_buffer.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

class BufferFlusher;
class ClientCore;
struct DefaultUser;

// Has no lock. A new buffer is its writer's, the current one is guarded by its file's
// InodeWriteState, and a submitted one is the flushing thread's. BufferFlusher makes and ends them.
class VekClntWriteBuffer final : public WriteBuffer {
 public:
  VekClntWriteBuffer(ClientCore& core, BufferFlusher& flusher)
      : write(core), core_(core), flusher_(flusher) {}
  ~VekClntWriteBuffer() override = default;

  // Takes a hold on `file`, and the writer's credentials; fails without them.
  [[nodiscard]] int Start(Inode& file, const WritePiece& piece);

  // Whether `piece` is from the same writer and can follow the data.
  bool Accepts(const WritePiece& piece) const {
    return !piece.flushInline && !builder.FlushRequired(piece) && HasWriter(piece.creds);
  }

  int FlushWrite(JNIEnv_** env) override;
  // Only starts the send; its reply ends the buffer on a work queue.
  void FlushWriteAsync(JNIEnv_** env, CallbackFunc* cb, void* arg) override;
  void Free(JNIEnv_* env) override;
  // The container of the chunk that the request writes.
  uint64_t Destination() const override { return builder.fid().cid; }

  // Completes the request, and says how to send it.
  WriteRpcArgs Seal();

  InodeRef inode;
  RequestBuilder builder;
  WriteFileRequest writeReq;
  ChunkWrite write;
  bool flushesInline = false;  // Its writer sends it; the queue never sees it.
  bool releaseShmPages = true;

  // Guarded by the IdleFlusherList.
  ListLink<VekClntWriteBuffer> idleLink;
  uint64_t timestamp = 0;  // Of its listing, in monotonic seconds.

 private:
  bool HasWriter(const CredentialsMsg* creds) const;

  ClientCore& core_;
  BufferFlusher& flusher_;

  // What the credentials were made from; no default user if they were given.
  CapturedUser threadUser_;
  bool groupsLookedUp_ = false;
  const DefaultUser* defaultUser_ = nullptr;
};

}  // namespace vekt::fs
