// The read of a file whose data has been offloaded to a tier: cut into pieces of one chunk each,
// holes filled with zeros, and every other piece read by the chunk read.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <vector>

#include "cluster/fid.h"
#include "file/data/data_hooks.h"

namespace vekt::fs {

class AttrReader;
class ChunkFids;
class ChunkReads;
class Inode;
class InodeTab;
struct FidLookup;

// The chunk index of a file offset as the tier counts it: 0 for the file's first 64 KiB, which
// are a piece of their own, then one more than the chunk's number.
uint32_t TieredChunkIndex(uint64_t chunkSize, uint64_t offset);

// One piece of a tiered read.
struct TieredPiece {
  uint64_t fileOff = 0;
  uint32_t chunkIdx = 0;
  uint64_t chunkOff = 0;  // Within the fid that holds it.
  uint32_t length = 0;
};

// The cutting and accounting of a tiered read, free of I/O; the blocking reader below runs it,
// and an asynchronous one can. Results follow the data path: bytes, or a negated errno.
class TieredReadPlan {
 public:
  // Small enough that a piece never needs more tokens than one fetch may ask for.
  static constexpr uint32_t kMaxPiece = 16 << 20;

  TieredReadPlan(uint64_t fileSize, uint64_t chunkSize, uint64_t reqOff, uint32_t reqLength);

  // The request starts at or beyond the end of the file.
  bool pastEnd() const { return pastEnd_; }
  // The next piece to read, or false once the read is over.
  bool Next(TieredPiece* piece);
  // A piece's outcome. A piece that gives nothing ends the read, as does any error.
  void Done(int result);
  // The file ends before the next piece.
  void EndOfFile() { over_ = true; }

  // The steps that both drivers take around a piece, `inode` named in their traces.

  // The piece's fid lookup ended with `err` and `lookup`. False when the read is over or the piece
  // was a hole, now zeros; true when chunk `*fid` is to be read into `*window`, which describes
  // the piece's part of `iov`.
  bool Located(const Inode& inode, const TieredPiece& piece, int err, const FidLookup& lookup,
               std::span<const iovec> iov, std::vector<iovec>* window, FidMsg* fid, bool* eofp);
  // The chunk read gave `r`. True, once for each piece, when `r` is -ESTALE: the chunk's fid is
  // stale (another client replaced the file's data), and the piece is read again once its fid
  // has been dropped from the chunk map and looked up afresh, as a read of the file servers does.
  bool StaleFid(const Inode& inode, const TieredPiece& piece, int r);
  // The chunk read gave `r`. True when it found the file's layout changed: the attributes are
  // to be read again and Refreshed told how that went.
  bool ChunkRead(const Inode& inode, const TieredPiece& piece, int r);
  void Refreshed(const Inode& inode, const TieredPiece& piece, int err);
  // Traces a read that starts at or beyond the end of the file, which reads nothing.
  void TracePastEnd(const Inode& inode) const;
  // Traces a read that failed.
  void TraceResult(const Inode& inode) const;

  uint64_t placed() const { return retBytes_; }
  uint64_t offset() const { return off_; }
  uint32_t length() const { return reqLength_; }
  // The failure, if any; else the bytes placed, which the end of the file or a piece that gave
  // nothing may leave short, and 0 for an empty request or one that found the end at once.
  int result() const;

 private:
  const uint64_t chunkSize_;
  const uint32_t reqLength_;
  const bool pastEnd_;
  uint64_t off_;
  uint64_t endOff_;
  uint64_t retBytes_ = 0;
  int err_ = 0;
  bool over_ = false;
  uint64_t staleAt_ = UINT64_MAX;  // The piece whose fid was last found stale.
};

// Installed as the data path's TieredReader while the client runs. Thread-safe; blocks.
class TieredReads final : public TieredReader {
 public:
  TieredReads(ChunkFids& chunks, AttrReader& attrs, InodeTab& inodes, ChunkReads& chunkReads)
      : chunks_(chunks), attrs_(attrs), inodes_(inodes), chunkReads_(chunkReads) {}

  int TieredReadRPC(const ReadArgs& args) override;

 private:
  ChunkFids& chunks_;
  AttrReader& attrs_;
  InodeTab& inodes_;
  ChunkReads& chunkReads_;
};

}  // namespace vekt::fs
