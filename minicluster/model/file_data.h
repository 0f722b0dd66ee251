// The contents of regular files.
//
// A file's first 64 KiB may lie in the file's own object, the primary; the rest lies in chunks,
// which are objects of their own in other containers. Either holds 8 KiB blocks, stored as they
// were sent: whole ones that a write brings in a slot of the object's file (`BlockFiles`), the
// others in their record; a run of slots shares one record (model/block_records.h). What is not
// stored reads as zeros. The size is kept on the primary alone.
//
// Functions that take a file to change leave it to their caller to save it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "minicluster/model/inodes.h"

namespace vekt::fs::minicluster {

inline constexpr uint64_t kBlockSize = 8192;
inline constexpr uint64_t kPrimaryBytes = 65536;

using BlockBuffer = std::array<char, kBlockSize>;

// The stretch of a file that one object holds. Offsets in the object count from `base`.
struct Extent {
  FidMsg holder;  // Container 0: a chunk that was never allocated.
  uint64_t base = 0;
  uint64_t begin = 0;  // All three are offsets in the file.
  uint64_t end = 0;
};

struct StoredBlock {
  bool compressed() const { return type != FCT_OFF; }

  FileCompressionType type = FCT_OFF;
  std::string_view bytes;       // A plain block may lack the zeros at its end.
  std::optional<uint32_t> crc;  // The XOR of the words of `bytes`, where it is known.
};

// The file that a primary or a chunk belongs to; a chunk that no file holds yet (made without a
// name, to be imported later) is a file of its own. Refuses what holds no data.
Inode FileOf(const Txn& txn, const Inode& holder);
bool IsHeld(const Txn& txn, const Inode& chunk);
Extent ExtentOf(const Inode& file, const Inode& holder);
Extent ExtentAt(const Txn& txn, const Inode& file, uint64_t offset);
// The objects that hold the file's bytes in [begin, end), each with its part: the primary's, then
// each chunk that exists. Costs in proportion to the chunks the file has, not to the range.
std::vector<Extent> ExtentsIn(const Txn& txn, const Inode& file, uint64_t begin, uint64_t end);

// What a chunk shows of itself: its file's settings, with its own share of the size and its own
// stored blocks.
AttrMsg AttributesOfChunk(const Txn& txn, const Inode& chunk);
// What the primary fid shows of itself: its file's attributes, with the blocks it stores itself.
AttrMsg AttributesOfPrimary(const Txn& txn, const Inode& file);
// What a sync of a chunk answers: as AttributesOfChunk, but with the share of the size that the
// chunk answers for, so that the shares of a file's chunks add up to its size (see the .cc).
AttrMsg SyncedAttributesOfChunk(const Txn& txn, const Inode& chunk);

// The number of slots in the fid map, up to that of the last byte.
uint64_t ChunkCount(const Inode& file);
std::optional<FidMsg> FindChunk(const Txn& txn, const Inode& file, uint64_t index);
// Returns the chunk, which is made if there is none.
FidMsg AllocateChunk(Txn& txn, const Inode& file, uint64_t index);
// Makes `object`, a file that holds all its bytes itself or a chunk that no file holds, the chunk
// `index` of `file`, which has none there; saves `object`, a file no longer.
void AdoptChunk(Txn& txn, const Inode& file, uint64_t index, Inode& object);

// Reads blocks one after another, and keeps the file of the last object open. A block kept in a
// file is read into the caller's `buffer` of kBlockSize bytes and checked against its record; one
// that a later write has replaced since the transaction began throws Overtaken.
class BlockReader {
 public:
  explicit BlockReader(const Txn& txn) : txn_(txn) {}

  // Reads the blocks of `holder` from `file`, which the caller keeps open while this lives.
  void Lend(const FidMsg& holder, const BlockFiles::Object& file) {
    lentFor_ = holder;
    lent_ = &file;
  }

  // The block around the file offset `offset`, which lies in `extent`.
  StoredBlock Load(const Extent& extent, uint64_t offset, char* buffer);
  // Reads whole plain blocks kept in one file, from the block at the file offset `offset` of
  // `extent` and up to `most` of them, with one look through the records and as few reads of the
  // file as its layout allows, to where `room` says for their number. Each is checked against its
  // record, and its checksum appended to `crcs`. Returns how many it read: none where the first
  // is not such a block, and then `room` is not asked.
  size_t LoadRun(const Extent& extent, uint64_t offset, size_t most,
                 const std::function<char*(size_t)>& room, std::vector<uint32_t>& crcs);

 private:
  const BlockFiles::Object& FileFor(const FidMsg& holder);

  const Txn& txn_;
  FidMsg open_;
  std::optional<BlockFiles::Object> file_;
  FidMsg lentFor_;
  const BlockFiles::Object* lent_ = nullptr;
};

// Whole blocks of a write, put into their object's file before the transaction that records them,
// so that writers do this beside each other. Until it is gone it excludes other writers of those
// blocks.
class PlacedBlocks {
 public:
  struct Block {
    StoredBlock stored;  // Covers its whole 8 KiB.
    uint32_t crc;        // The XOR of its words.
  };

  // Puts `blocks`, which follow each other from the block `first` of the object `holder`, in slots
  // that no record names. Returns false if they could not be put there.
  [[nodiscard]] bool Place(Store& store, const FidMsg& holder, uint64_t first,
                           std::span<const Block> blocks);
  // Whether `offset`, a file offset in `extent`, is of a block that was placed.
  bool Holds(const Extent& extent, uint64_t offset) const;
  // Records the placed blocks, and extends the file. Once only, after Place succeeded.
  void Record(Txn& txn, Inode& file, const Extent& extent);

  // A placed block kept plain, at its file offset, named as BlockName names it.
  struct Plain {
    uint64_t offset;
    std::string_view bytes;
    std::string name;
  };
  // The plain ones of the placed blocks, before they are recorded: their bytes are views into
  // those that Place was given.
  std::vector<Plain> PlainBlocks(const Extent& extent) const;

 private:
  std::optional<BlockFiles::Object> file_;
  FidMsg holder_;
  uint64_t first_ = 0;
  std::string entries_;  // Of the run that records them (model/block_records.h).
  std::vector<StoredBlock> placed_;
};

// What stands for a block's bytes in the store: its object and what its record holds of it (the
// whole of a block kept in its record, its entry in a run). Empty at a block that has no record.
std::string BlockName(const Txn& txn, const Extent& extent, uint64_t offset);

// The block around the file offset `offset`, which lies in `extent`; see BlockReader.
StoredBlock LoadBlock(const Txn& txn, const Extent& extent, uint64_t offset, BlockBuffer& buffer);
// The bytes that the value of a record of blocks stands for.
uint64_t StoredBytes(std::string_view record);
// All of its 8 KiB, in the store itself if they are there and otherwise in `buffer`.
std::string_view Expand(const StoredBlock& block, BlockBuffer& buffer);
// Writes a compressed block, or plain bytes that lie within one block, and extends the file.
void WriteBlock(Txn& txn, Inode& file, const Extent& extent, uint64_t offset, StoredBlock block);

void Truncate(Txn& txn, Inode& file, uint64_t size);
// Turns [begin, end) into zeros and frees the blocks that lie wholly inside.
void PunchHole(Txn& txn, Inode& file, uint64_t begin, uint64_t end);

std::string ReadWholeFile(const Txn& txn, const Inode& file);
// The file's bytes in [offset, offset + length), cut at its end; only the blocks they lie in are
// read.
std::string ReadFileRange(const Txn& txn, const Inode& file, uint64_t offset, uint64_t length);
void ReplaceContents(Txn& txn, Inode& file, std::string_view contents);

}  // namespace vekt::fs::minicluster
