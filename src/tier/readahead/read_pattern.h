// How far ahead of a tiered file's reader to fetch. The offsets of the reads of one chunk show a
// forward pattern at the grain of 1 MiB windows and 128 KiB blocks; its strength sets two streams
// of grants, tokens alone and tokens with advice to warm the fragments, each starting where its
// last grant ended and kept within a lead of the reader's window.
#pragma once

#include <cstdint>
#include <limits>

namespace vekt::fs {

// One per inode; its owner's lock guards it. Offsets are within the chunk.
class TierReadPattern {
 public:
  static constexpr int kWindowShift = 20;  // 1 MiB.
  static constexpr int kBlockShift = 17;   // 128 KiB.
  static constexpr uint32_t kResetSize = 1 << kWindowShift;

  // A range to read ahead.
  struct Grant {
    uint64_t offset = 0;
    uint32_t length = 0;
    bool operator==(const Grant&) const = default;
  };

  TierReadPattern() { Init(); }

  void Init();

  // Reads moved to a later chunk: the pattern's strength carries over, and the grants there start
  // after what was already issued into that chunk. False, and nothing changes, for a read of an
  // earlier chunk, whose offsets say nothing of this chunk's pattern: it is not tracked.
  bool MoveToChunk(uint32_t chunkIndex);

  // Records one read of the chunk at `offset`, and whether it asks for read-ahead.
  void TrackRead(uint64_t offset);
  // At most one range of each kind for the last tracked read; false for none.
  bool GetTokenRAParams(Grant* grant);
  bool GetAdviseRAParams(Grant* grant);

  // A grant ran past the chunk's end, into the next chunk up to its offset `end`: true, once per
  // chunk, if that is carried over, so that there the grants of its kind (both kinds for advice)
  // start at `end`.
  bool CarryIntoNextChunk(uint64_t end, bool tokensOnly);

  uint32_t chunkIndex() const { return chunkIndex_; }
  uint32_t hits() const { return raHits_; }
  uint32_t misses() const { return raMisses_; }
  uint64_t window() const { return raWindow_; }
  uint64_t map() const { return raMap_; }
  bool wantsTokens() const { return doRA_; }
  bool wantsAdvice() const { return doAdviseRA_; }

 private:
  uint64_t raPos_;
  uint64_t adviseRAPos_;
  uint32_t chunkIndex_;
  uint32_t raHits_;
  uint32_t raMisses_;
  uint32_t raSize_;
  uint32_t adviseRASize_;
  uint64_t raWindow_;  // The MiB of the chunk that the pattern is in.
  // Bit b: block b of the four MiB from the window on were read (byte 0 is the window's MiB).
  uint64_t raMap_;
  uint64_t nextChunkRAPos_;
  uint64_t nextChunkAdviseRAPos_;
  bool doRA_;
  bool doAdviseRA_;
};

// Where a chunk of the tiered reads lies, as they number them: index 0 is the file's first 64 KiB,
// index k ≥ 1 the k-th chunk, whose offsets begin at file offset (k - 1) × chunk size; the first
// 64 KiB of chunk 1 are index 0's, so its reads begin at 64 KiB. Without a chunk size the whole
// file is index 0.
struct TierChunkExtent {
  uint64_t begin = 0;     // The first chunk offset of the index.
  uint64_t end = 0;       // Past its last.
  uint64_t fileBase = 0;  // The file offset of chunk offset 0.
};
TierChunkExtent TierChunkExtentOf(uint32_t chunkIndex, uint64_t chunkSize);

// What one grant issues within its chunk, and what spills into the next one.
struct TierReadAheadSpan {
  uint64_t currentLength = 0;    // From the grant's offset; 0: nothing within the chunk.
  uint64_t spill = 0;            // 0: none.
  uint64_t spillOffset = 0;      // Where the spill begins, as an offset of the next chunk,
  uint64_t spillFileOffset = 0;  // and of the file.
};

// The split of a grant at `raOff` for `raLen` bytes of chunk `chunkIndex`. Nothing at or past the
// end of the file or of the chunk; no spill past the end of the file, without a chunk size, or for
// an inode opened by a chunk's own fid.
TierReadAheadSpan SplitTierReadAhead(uint32_t chunkIndex, uint64_t chunkSize, uint64_t fileSize,
                                     uint64_t raOff, uint64_t raLen, bool openedWithFileletFid);

// The length of the next piece of a range at `offset`: at most 512 clusters of 64 KiB, however the
// range is aligned, so that one token fetch covers it.
inline constexpr uint64_t kTierReadAheadPiece = 32 << 20;
uint64_t TierReadAheadPieceLength(uint64_t offset, uint64_t remaining);

}  // namespace vekt::fs
