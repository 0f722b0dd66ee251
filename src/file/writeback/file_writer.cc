/*
 * Cuts a write into pieces, puts them in the file's write buffers and decides who sends them.
 * WriteBuffered checks the arguments, clears set-id bits and cuts the data at chunk boundaries.
 * PlaceClusters then extends the file's current buffer, or fills a new one and hands it to the
 * InodeWriteState. The writing thread flushes an inline buffer itself; others go out through the
 * write queue, at once or when later submitted. EndPlacement marks cached pages as changed and
 * raises the size, and the writer is throttled before it takes more. The first flush error stays
 * with the file and ends later writes.
 */
#include "file/writeback/file_writer.h"

#include <sys/stat.h>

#include <new>
#include <optional>

#include "base/iov_array.h"
#include "cluster/client_core.h"
#include "compress/compression_type.h"
#include "file/data/chunk_fids.h"
#include "file/data/data_hooks.h"
#include "file/data/file_layout.h"
#include "file/inode/inode.h"
#include "file/namespace/attributes.h"
#include "file/writeback/buffer_flusher.h"
#include "file/writeback/client_write_buffer.h"
#include "file/writeback/inode_write_state.h"
#include "file/writeback/write_queue.h"

namespace vekt::fs {
namespace {

constexpr int kSetIdBits = S_ISUID | S_ISGID;

bool IsPrebufEnabled() { return g_settings.aggregateWrites && !g_settings.flushUnaligned; }

}  // namespace

int FileWriter::WriteBuffered(Inode& inode, uint64_t startOff, int length,
                              std::span<const iovec> iov, const WriteOptions& options) {
  // With an async writer installed, that writer does the whole job, argument checks included.
  if (AsyncWriter* async = hooks_.asyncWriter()) {
    return async->WriteBufferedSyncWrapper(inode, startOff, length, iov, options);
  }
  VEKT_TRACE(Client, Debug, " -- Enter WriteBuffered -- %s, start off %lu, len %d", inode.name(),
             startOff, length);
  if (const int err = CheckWrite(inode, startOff, length, iov)) return -err;
  ClearSetIdBits(inode, options.creds);

  WritePiece piece = BeginWrite(inode, startOff, iov, options);
  // A failure gives an error, not a short count, even if earlier pieces were buffered. Those are
  // still written out before the return, and the first error is the one reported.
  if (const int err = WritePieces(inode, length, piece)) {
    (void)inode.FlushBuffers(0, /*wait=*/true);
    return -err;
  }
  VEKT_TRACE(Client, Debug, " -- Exit WriteBuffered -- %s", inode.name());
  return length;
}

int FileWriter::CheckWrite(const Inode& inode, uint64_t startOff, int length,
                           std::span<const iovec> iov) {
  // The sign is tested first because the cast would turn -1 into a huge size. An `iov` longer than
  // `length` is accepted, and its tail is not used.
  if (length < 0 || IovLength(iov) < static_cast<size_t>(length)) return EINVAL;
  // Subtracting from INT64_MAX cannot overflow, while adding to `startOff` could. With a length of
  // 10 the highest offset that passes is INT64_MAX - 10.
  if (startOff > static_cast<uint64_t>(INT64_MAX - length)) return EFBIG;
  return length == 0 || FileLayout::Of(inode).Holds(startOff, length) ? 0 : EFBIG;
}

// Leaves `fattr` untouched when it returns false. A mode of 06755 gives true and 0755.
bool FileWriter::SetIdBitsToClear(const Inode& inode, VekClntFileAttr* fattr) {
  const int mode = inode.mode();
  if ((mode & kSetIdBits) == 0) return false;
  fattr->mode = mode & ~kSetIdBits;
  fattr->mask = ModeBit | ServerMtimeBit | ServerCtimeBit;
  return true;
}

void FileWriter::ClearSetIdBits(const Inode& inode, const CredentialsMsg* creds) {
  VekClntFileAttr fattr;
  if (!SetIdBitsToClear(inode, &fattr)) return;
  // Declared outside the `if` so that the user stays in force until SetAttr has returned.
  std::optional<ScopedUser> writer;
  if (creds != nullptr) writer.emplace(UserInfo::From(*creds));
  (void)attributes_.SetAttr(inode.primaryFid(), fattr, /*perm=*/true, nullptr, /*flush=*/false);
}

// Can throw std::bad_alloc on a file's first write. WritePieces calls it inside a try block before
// anything else, so the later calls for that write find the state already made.
InodeWriteState& FileWriter::WriteStateOf(Inode& inode) {
  return inode.writeState.GetOrCreate<InodeWriteState>(inode, idle_);
}

WritePiece FileWriter::BeginWrite(const Inode& inode, uint64_t startOff, std::span<const iovec> iov,
                                  const WriteOptions& options) {
  WritePiece piece = {.data = IovCursor(iov), .offsetInPrimary = startOff, .creds = options.creds};
  piece.flushInline = options.flushInline || g_settings.confFlushInline;
  piece.direct = piece.flushInline && !inode.iscompress() && !g_settings.confFastLocalDirectIO;
  piece.usePrebuf = !piece.flushInline && IsPrebufEnabled();

  // A direct write takes `canCompress` from the options even if `useInCompressType` is unset. So
  // an inline write with default options to an uncompressed file is not compressed, unless
  // confFastLocalDirectIO is on, when the file's attribute decides.
  const bool callerDecides = options.useInCompressType || piece.direct;
  piece.canCompress = callerDecides ? options.canCompress : inode.iscompress();
  piece.markCompressFailed = callerDecides && options.markCompressFailed;
  const uint8_t fileType = inode.compressorType();
  // A type outside LZF to MaxVal, or a cluster without the feature, falls back to the default
  // type.
  const bool serverKnowsIt = core_.features().useMCProc() && fileType >= CompressionType::LZF &&
                             fileType <= CompressionType::MaxVal;
  piece.compressorType = options.useInCompressType ? options.compressorType
                         : serverKnowsIt           ? fileType
                                                   : DefaultCompressionType;
  return piece;
}

int FileWriter::WritePieces(Inode& inode, size_t length, WritePiece& piece) {
  InodeWriteState* made = nullptr;
  try {
    made = &WriteStateOf(inode);  // Made by the file's first write.
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  InodeWriteState& state = *made;
  const uint64_t end = piece.offsetInPrimary + length;
  // The outer loop takes one chunk a round, the inner one at most one buffer. Neither advances the
  // offset itself: AddClusters moves `offsetInPrimary` and `lenLeft` as it takes bytes. If the
  // chunk ends 100 bytes into a write of 250, the first cut is 100 long and the next round looks
  // up the following chunk for the other 150.
  while (piece.offsetInPrimary < end) {
    if (const int err = state.hasFlushError()) return err;
    FidLookup lookup = ChunkFids::LookupFor(inode, piece.offsetInPrimary, /*isUpdate=*/true);
    if (const int err = chunks_.GetFidForOffset(lookup, piece.creds)) return err;
    const ChunkPiece cut = lookup.layout.Cut(piece.offsetInPrimary, end - piece.offsetInPrimary);
    piece.filelet = lookup.fid;
    piece.clusterOff = cut.offset;
    piece.lenLeft = cut.length;
    while (piece.lenLeft > 0) {
      if (const int err = AddClustersToBuffer(inode, piece)) return err;
      ThrottleWriter(state);
    }
  }
  // Reports a failure that came up during the last throttling. An empty write returns 0 even if
  // the file has an error.
  return length > 0 ? state.hasFlushError() : 0;
}

int FileWriter::AddClustersToBuffer(Inode& inode, WritePiece& piece) {
  const uint64_t start = piece.offsetInPrimary;
  VekClntWriteBuffer* buffer = nullptr;
  int err = PlaceClusters(inode, piece, &buffer);
  // Nothing was taken, so the size and the cached pages must stay as they are, and EndPlacement is
  // skipped.
  if (err != 0) return err;
  if (buffer != nullptr) {
    // Inline buffers are not put on the write queue, so this thread has to wait for older
    // overlapping buffers itself; flushing earlier could let their bytes land on top of these.
    WriteStateOf(inode).AwaitTurn(buffer);
    err = flusher_.FlushWriteBuffer(*buffer);
    flusher_.FreeBuffer(buffer);
  }
  return EndPlacement(inode, start, piece, err);
}

int FileWriter::PlaceClusters(Inode& inode, WritePiece& piece, VekClntWriteBuffer** inlineBuffer) {
  *inlineBuffer = nullptr;
  InodeWriteState& state = WriteStateOf(inode);
  if (const int err = state.hasFlushError()) return err;
  const uint64_t start = piece.offsetInPrimary;
  VEKT_TRACE(Client, Debug,
             "*>WBUF Enter AddClustersToBuffer: File %s, offsetInPrimary %lld fid %llu.%llu.%llu "
             "lenleft %d",
             inode.name(), start, VEKT_FID(piece.filelet), piece.lenLeft);
  VekClntWriteBuffer* buffer = nullptr;
  try {
    // Success may cover just part of the piece; `lenLeft` tells the caller to come again. On false
    // there is no current buffer left that would take it, so a new one is needed.
    if (state.ExtendCurrent(piece)) return 0;
    if (const int err = flusher_.CreateNewBuffer(inode, piece, &buffer)) return err;
  } catch (const std::bad_alloc&) {
    // The current buffer holds what it held before, and no new one was made: the piece fails
    // with nothing of it taken.
    return ENOMEM;
  }
  bool full = false;
  try {
    full = buffer->builder.AddClusters(piece);
  } catch (const std::bad_alloc&) {
    // Nobody else knows the buffer yet: it goes at once, or the client's end would wait for it.
    flusher_.FreeBuffer(buffer);
    return ENOMEM;
  }
  // Must be set before Adopt, which may submit the buffer at once: submission reads this flag to
  // decide whether to queue it.
  buffer->flushesInline = piece.flushInline;
  try {
    state.Adopt(buffer, full || piece.flushInline || !g_settings.aggregateWrites);
  } catch (const std::bad_alloc&) {
    // The file does not know the buffer: what it took goes with it, and the write fails.
    flusher_.FreeBuffer(buffer);
    return ENOMEM;
  }
  // A buffer that is not inline may already be on its way out on another thread, so from here on
  // it must not be touched.
  if (piece.flushInline) {
    VEKT_TRACE(Client, Debug,
               "AddClustersToBuffer: Flushing inline file %s, offsetInPrimary %lld fid "
               "%llu.%llu.%llu len %d",
               inode.name(), start, VEKT_FID(piece.filelet), piece.offsetInPrimary - start);
    *inlineBuffer = buffer;
  }
  return 0;
}

int FileWriter::EndPlacement(Inode& inode, uint64_t start, const WritePiece& piece, int err) {
  // Cached pages from `start` on may now be stale.
  inode.MarkChangedFrom(start);
  // After a failed inline flush the pages are marked but the size is not raised. The size must
  // also follow Adopt, which takes the old size as what the servers hold.
  if (err == 0) inode.set_filesize(piece.offsetInPrimary);
  VEKT_TRACE(Client, Debug,
             "*>WBUF Exit AddClustersToBuffer: File %s, offsetInPrimary %lld fid %llu.%llu.%llu",
             inode.name(), piece.offsetInPrimary, VEKT_FID(piece.filelet));
  return err;
}

bool FileWriter::MustThrottle(const InodeWriteState& state) {
  if (state.hasFlushError() != 0) return false;
  return state.MustThrottle(g_settings.NumWBufToWaitBehind) || g_WriteQueue().IsFull();
}

void FileWriter::ThrottleWriter(InodeWriteState& state) {
  state.Throttle(g_settings.NumWBufToWaitBehind);
  WriteQueue& queue = g_WriteQueue();
  // The error is looked at again because it may be what ended the wait above. The writer then goes
  // on to report it instead of waiting for a queue shared with other files.
  if (!queue.IsFull() || state.hasFlushError() != 0) return;
  VEKT_TRACE(Client, Debug, "Enter throttle for bgQueue");
  queue.Wait();
  VEKT_TRACE(Client, Debug, "Exit throttle for bgQueue");
}

uint64_t FileWriter::CheckIfReadOverlapsWrite(const Inode& inode, uint64_t startPos,
                                              uint64_t endPos) {
  VEKT_TRACE(Client, Debug, "--- Enter CheckIfReadOverlapsWrite --- startPos %lu, endPos %lu",
             startPos, endPos);
  // Read before the flush, so that the returned version does not hide a change made while this
  // waits.
  const uint64_t version = inode.version();
  if (InodeWriteState* state = InodeWriteState::Of(inode)) state->FlushForRead(startPos, endPos);
  return version;
}

uint64_t FileWriter::MaxBufPosition(const Inode& inode) {
  InodeWriteState* const state = InodeWriteState::Of(inode);
  return state != nullptr ? state->MaxBufPosition() : 0;
}

int FileWriter::hasFlushError(const Inode& inode) {
  const InodeWriteState* const state = InodeWriteState::Of(inode);
  return state != nullptr ? state->hasFlushError() : 0;
}

}  // namespace vekt::fs
