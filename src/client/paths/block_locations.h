// Which servers hold a range of a file.
#pragma once

#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

class Inode;
class VekClient;

// One piece of a range: the offset whose fid stands for it, and one past its last byte. The first
// 64 KiB of a file that keeps them in its own fid are a piece of their own with `usePrimaryFid`, or
// when the chunks are no larger; without it the chunk that holds them is asked for.
struct BlockPiece {
  uint64_t askAt;
  uint64_t limit;
};
VEKT_EXPORT BlockPiece PieceAt(const Inode& inode, uint64_t offset, bool usePrimaryFid);

// For each block that the range touches within the file, the names of its servers; both levels end
// with null. A hole has the servers of the file itself. With `usePrimaryFid` the first 64 KiB are a
// block of their own if they are stored apart. Null with errno; EINVAL for a start beyond the data.
VEKT_EXPORT char*** getBlockInfo(VekClient* client, const char* name, int64_t start, int64_t len,
                                 bool usePrimaryFid);

// Releases such a result. Null sets errno to EINVAL.
VEKT_EXPORT void freeHosts(char*** blockHosts);

}  // namespace vekt::fs
