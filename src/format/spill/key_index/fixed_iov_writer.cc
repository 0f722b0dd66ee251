/*
 * Holds the slower paths of the chunked buffer: copies that cross a chunk's end, growth, release
 * and reading back. CopyInChunks calls AddChunk just when the last chunk has no room, which keeps
 * the earlier chunks full, and CopyOut relies on that to find a chunk by division.
 */
#include "format/spill/key_index/fixed_iov_writer.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "format/spill/key_index/chunk_pool.h"

namespace vekt::fs {

void FixedIOVWriter::CopyInChunks(const char* bytes, size_t length) {
  while (length > 0) {
    if (room_ == 0) AddChunk();
    const size_t n = std::min(length, room_);
    memcpy(cur_, bytes, n);
    Advance(n);
    bytes += n;
    length -= n;
  }
}

void FixedIOVWriter::AddChunk() {
  VEKT_CHECK(allocSz_ > 0 && allocSz_ <= INT32_MAX);
  char* chunk =
      allocSz_ == chunk_pool::kChunkSize ? chunk_pool::AllocateChunk() : new char[allocSz_];
  vecs_.AddIov(chunk, 0);
  // Growing the list may have moved it.
  curVec_ = vecs_.iov(vecs_.niovs() - 1);
  cur_ = chunk;
  room_ = allocSz_;
}

void FixedIOVWriter::FreeChunks() {
  // The chunk size decides how chunks are freed, so it must not change while any are held; Init
  // releases them first.
  const bool pooled = allocSz_ == chunk_pool::kChunkSize;
  for (const iovec& vec : vecs_.span()) {
    auto* chunk = static_cast<char*>(vec.iov_base);
    if (pooled) {
      chunk_pool::FreeChunk(chunk);
    } else {
      delete[] chunk;
    }
  }
  // The list forgets the chunks, freed above.
  vecs_.Reset();
  vecs_.Clear();
  cur_ = nullptr;
  room_ = 0;
  curVec_ = nullptr;
  offset_ = 0;
}

void FixedIOVWriter::CopyOut(uint64_t offset, void* to, size_t length) const {
  // Subtracting keeps the test from overflowing, as offset + length could.
  VEKT_CHECK(offset <= CurrentOffset() && length <= CurrentOffset() - offset);
  auto* out = static_cast<char*>(to);
  while (length > 0) {
    // With chunks of 8192 bytes, offset 8200 is byte 8 of chunk 1.
    const iovec& chunk = vecs()[offset / allocSz_];
    const size_t within = offset % allocSz_;
    const size_t n = std::min(length, chunk.iov_len - within);
    memcpy(out, static_cast<const char*>(chunk.iov_base) + within, n);
    out += n;
    offset += n;
    length -= n;
  }
}

}  // namespace vekt::fs
