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
  char* chunk = nullptr;
  if (extentLeft_ == 0 && allocSz_ <= chunk_pool::kExtentSize / 2 &&
      nSeparateChunks_ * allocSz_ >= chunk_pool::kExtentSize) {
    // A large buffer: the rest of its chunks fill whole extents.
    extents_.push_back(chunk_pool::AllocateExtent());
    extentNext_ = extents_.back();
    extentLeft_ = chunk_pool::kExtentSize / allocSz_;
  }
  if (extentLeft_ != 0) {
    chunk = extentNext_;
    extentNext_ += allocSz_;
    --extentLeft_;
  } else {
    chunk =
        allocSz_ == chunk_pool::kPooledChunkSize ? chunk_pool::AllocateChunk() : new char[allocSz_];
    ++nSeparateChunks_;
  }
  vecs_.AddIov(chunk, 0);
  // Growing the list may have moved it.
  curVec_ = vecs_.iov(vecs_.niovs() - 1);
  cur_ = chunk;
  room_ = allocSz_;
}

void FixedIOVWriter::FreeChunks() {
  for (int i = 0; i < nSeparateChunks_; ++i) {
    auto* chunk = static_cast<char*>(vecs_.iov(i)->iov_base);
    if (allocSz_ == chunk_pool::kPooledChunkSize) {
      chunk_pool::FreeChunk(chunk);
    } else {
      delete[] chunk;
    }
  }
  for (char* extent : extents_) chunk_pool::FreeExtent(extent);
  extents_.clear();
  nSeparateChunks_ = 0;
  extentNext_ = nullptr;
  extentLeft_ = 0;
  // The list forgets the chunks, which are freed above.
  vecs_.Reset();
  vecs_.Clear();
  cur_ = nullptr;
  room_ = 0;
  curVec_ = nullptr;
  offset_ = 0;
}

void FixedIOVWriter::CopyOut(uint64_t offset, void* to, size_t length) const {
  VEKT_CHECK(offset <= CurrentOffset() && length <= CurrentOffset() - offset);
  auto* out = static_cast<char*>(to);
  while (length > 0) {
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
