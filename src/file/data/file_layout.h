// How a file's bytes are spread over its primary fid and its chunks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "cluster/fid.h"
#include "file/data/page.h"

namespace vekt::fs {

class Inode;

// The start of a byte range, as far as one fid holds it.
struct ChunkPiece {
  uint64_t offset = 0;  // Within that fid.
  uint64_t length = 0;
};

struct FileLayout {
  static FileLayout Of(const Inode& inode);

  Fid primaryFid = {};
  uint64_t chunkSize = 0;  // 0: the file is one chunk.
  bool dataInPrimaryFid = false;
  bool isFilelet = false;  // The file is itself a chunk of another.

  bool InPrimaryFid(uint64_t offset) const {
    return isFilelet || (dataInPrimaryFid && (chunkSize == 0 || offset < ClusterSize));
  }

  uint64_t ChunkIndex(uint64_t offset) const { return chunkSize == 0 ? 0 : offset / chunkSize; }

  // One past the last byte the file can hold: the servers number a file's chunks below
  // INT64_MAX / chunkSize.
  uint64_t MaxEnd() const {
    constexpr uint64_t kMaxOffset = std::numeric_limits<int64_t>::max();
    return chunkSize == 0 || isFilelet ? kMaxOffset : kMaxOffset / chunkSize * chunkSize;
  }

  // Whether the file can hold bytes [offset, offset + length). A write is checked whole before any
  // of it is placed, so that a refused one leaves the file as it was.
  bool Holds(uint64_t offset, uint64_t length) const {
    return offset <= MaxEnd() && length <= MaxEnd() - offset;
  }

  ChunkPiece Cut(uint64_t offset, uint64_t length) const {
    if (chunkSize == 0) return {offset, length};
    if (dataInPrimaryFid && offset < ClusterSize) {
      return {offset, std::min(length, ClusterSize - offset)};
    }
    const uint64_t inChunk = offset % chunkSize;
    return {inChunk, std::min(length, chunkSize - inChunk)};
  }
};

// For traces; empty without an inode.
std::string NameOf(const Inode* inode);

}  // namespace vekt::fs
