// The contents of regular files.
//
// A file's first 64 KiB may lie in the file's own object, the primary; the rest lies in chunks,
// which are objects of their own in other containers. Either holds 8 KiB blocks, stored as they
// were sent. What is not stored reads as zeros. The size is kept on the primary alone.
//
// Functions that take a file to change leave it to their caller to save it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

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
  std::string_view bytes;  // A plain block may lack the zeros at its end.
};

// The file that a primary or a chunk belongs to. Refuses what holds no data.
Inode FileOf(const Txn& txn, const Inode& holder);
Extent ExtentOf(const Inode& file, const Inode& holder);
Extent ExtentAt(const Txn& txn, const Inode& file, uint64_t offset);

// The number of slots in the fid map, up to that of the last byte.
uint64_t ChunkCount(const Inode& file);
std::optional<FidMsg> FindChunk(const Txn& txn, const Inode& file, uint64_t index);
// Returns the chunk, which is made if there is none.
FidMsg AllocateChunk(Txn& txn, const Inode& file, uint64_t index);

// The block around the file offset `offset`, which lies in `extent`.
StoredBlock LoadBlock(const Txn& txn, const Extent& extent, uint64_t offset);
// All of its 8 KiB, in the store itself if they are there and otherwise in `buffer`.
std::string_view Expand(const StoredBlock& block, BlockBuffer& buffer);
// Writes a compressed block, or plain bytes that lie within one block, and extends the file.
void WriteBlock(Txn& txn, Inode& file, const Extent& extent, uint64_t offset, StoredBlock block);

void Truncate(Txn& txn, Inode& file, uint64_t size);
// Turns [begin, end) into zeros and frees the blocks that lie wholly inside.
void PunchHole(Txn& txn, Inode& file, uint64_t begin, uint64_t end);

std::string ReadWholeFile(const Txn& txn, const Inode& file);
void ReplaceContents(Txn& txn, Inode& file, std::string_view contents);

}  // namespace vekt::fs::minicluster
