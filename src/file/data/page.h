// The units in which file data moves. Servers rely on all of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vekt::fs {

// A page of the pools, and the block of a file that is checksummed and compressed as one.
inline constexpr size_t BlockSize = 8192;
// The most that one add brings to a write buffer. A file's first cluster may lie in its primary
// fid.
inline constexpr size_t ClusterSize = 65536;

constexpr size_t OffsetInLastBlock(uint64_t offset) { return offset % BlockSize; }

// The blocks that `length` bytes from `offset` on touch.
constexpr size_t BlocksTouched(uint64_t offset, size_t length) {
  return length == 0 ? 0 : (OffsetInLastBlock(offset) + length + BlockSize - 1) / BlockSize;
}

}  // namespace vekt::fs
