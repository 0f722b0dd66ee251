// The way into write buffering.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "vekt/export.h"

namespace vekt::fs {

class Attributes;
class BufferFlusher;
class ChunkFids;
class ClientCore;
class CredentialsMsg;
class DataHooks;
class IdleFlusherList;
class Inode;
class InodeWriteState;
class VekClntWriteBuffer;
struct VekClntFileAttr;
struct WritePiece;

struct WriteOptions {
  // Set to have the three below decide in place of the file's attributes.
  bool useInCompressType = false;
  bool canCompress = false;
  uint8_t compressorType = 0;
  bool markCompressFailed = false;

  bool flushInline = false;               // Return only when the servers have the data.
  const CredentialsMsg* creds = nullptr;  // Null: the calling thread's user.
};

// Thread-safe. The caller holds the inode.
class VEKT_EXPORT FileWriter {
 public:
  FileWriter(ClientCore& core, Attributes& attributes, ChunkFids& chunks, BufferFlusher& flusher,
             IdleFlusherList& idle, const DataHooks& hooks)
      : core_(core),
        attributes_(attributes),
        chunks_(chunks),
        flusher_(flusher),
        idle_(idle),
        hooks_(hooks) {}

  // Copies `length` bytes of `iov`, however that is cut, into the file's buffers, and raises the
  // cached size. Blocks while too much is unwritten. Returns `length` or a negated errno; the first
  // failure of a buffer is also that of every later write and flush.
  [[nodiscard]] int WriteBuffered(Inode& inode, uint64_t startOff, int length,
                                  std::span<const iovec> iov, const WriteOptions& options = {});

  // Before a read of these bytes, `endPos` included: writes out what the read must see. Returns the
  // inode's version from before that.
  static uint64_t CheckIfReadOverlapsWrite(const Inode& inode, uint64_t startPos, uint64_t endPos);

  // One past the last buffered byte; 0 without buffers. Neither blocks.
  static uint64_t MaxBufPosition(const Inode& inode);
  static int hasFlushError(const Inode& inode);

  // The steps of WriteBuffered, for a driver that finds the chunks in its own way.

  // 0, or why WriteBuffered refuses these arguments: EINVAL or EFBIG.
  static int CheckWrite(const Inode& inode, uint64_t startOff, int length,
                        std::span<const iovec> iov);

  // Whether a write must first clear the file's set-id bits, and the change that does it.
  static bool SetIdBitsToClear(const Inode& inode, VekClntFileAttr* fattr);
  InodeWriteState& WriteStateOf(Inode& inode);
  // A piece that lacks its length, its place in its chunk and that chunk's fid.
  WritePiece BeginWrite(const Inode& inode, uint64_t startOff, std::span<const iovec> iov,
                        const WriteOptions& options);
  // Takes at most one buffer's worth off the front of `piece`. Blocks only for an inline flush, and
  // to resolve the thread's user.
  [[nodiscard]] int AddClustersToBuffer(Inode& inode, WritePiece& piece);
  // The same in two halves, for a driver that sends an inline buffer in its own way. PlaceClusters
  // blocks only to resolve the thread's user, never when the piece has credentials; after a
  // failure nothing has been placed. A buffer that is to go out at once comes back in
  // `*inlineBuffer`: the driver waits until it may go (InodeWriteState::AwaitTurn), flushes and
  // frees it, and passes the flush's result to EndPlacement, which returns the placement's.
  [[nodiscard]] int PlaceClusters(Inode& inode, WritePiece& piece,
                                  VekClntWriteBuffer** inlineBuffer);
  [[nodiscard]] static int EndPlacement(Inode& inode, uint64_t start, const WritePiece& piece,
                                        int err);
  // Blocks while the file, or the write queue, holds too many buffers.
  static void ThrottleWriter(InodeWriteState& state);
  // Whether ThrottleWriter would block now.
  static bool MustThrottle(const InodeWriteState& state);

 private:
  void ClearSetIdBits(const Inode& inode, const CredentialsMsg* creds);
  int WritePieces(Inode& inode, size_t length, WritePiece& piece);

  ClientCore& core_;
  Attributes& attributes_;
  ChunkFids& chunks_;
  BufferFlusher& flusher_;
  IdleFlusherList& idle_;
  const DataHooks& hooks_;
};

}  // namespace vekt::fs
