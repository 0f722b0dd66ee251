#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/iov_array.h"

namespace vekt::fs {

// An append-only buffer of equal heap chunks. Bytes never move once written, and the chunks are
// handed to the file layer as they are, as an array of iovecs. Every chunk but the last is full,
// so a value may straddle two. Chunks come from the process-wide pool (chunk_pool.h) and go back
// to it when the buffer is emptied. One thread at a time.
class FixedIOVWriter {
 public:
  explicit FixedIOVWriter(uint64_t chunkSize = 0) : allocSz_(chunkSize) {}
  FixedIOVWriter(const FixedIOVWriter&) = delete;
  FixedIOVWriter& operator=(const FixedIOVWriter&) = delete;
  ~FixedIOVWriter() { ReleaseMem(); }

  // Empties the buffer and sets the size of the chunks to come.
  void Init(uint64_t chunkSize) {
    ReleaseMem();
    allocSz_ = chunkSize;
  }

  void CopyIn(const void* bytes, size_t length) {
    if (length <= room_) [[likely]] {
      if (length == 0) return;
      // A stream is written front to back into memory that the caches rarely hold any more (a
      // chunk comes back from the pool long after its last spill wrote it): ask for the lines a
      // few values ahead, so that a value's copy need not wait for them. A prefetch past the
      // chunk's end never faults.
      __builtin_prefetch(cur_ + 1024, 1);
      memcpy(cur_, bytes, length);
      Advance(length);
      return;
    }
    CopyInChunks(static_cast<const char*>(bytes), length);
  }

  // Asks for the cache lines of the next `length` bytes, as far as the last chunk holds them, when
  // they are more than a few: for a writer of large values, whose next one would otherwise wait
  // for most of its lines (CopyIn asks for one line ahead), the more so when a lock that it takes
  // between two values waits for every store before it.
  void PrefetchRoom(size_t length) const {
    if (length <= kWholePrefetch) return;
    const size_t end = length < room_ ? length : room_;
    // Four lines a turn, the last turn's past the room as well (a prefetch never faults): the
    // loop's own instructions were three for each line's one.
    for (const char* at = cur_; at < cur_ + end; at += 4 * kLine) {
      __builtin_prefetch(at, 1);
      __builtin_prefetch(at + kLine, 1);
      __builtin_prefetch(at + 2 * kLine, 1);
      __builtin_prefetch(at + 3 * kLine, 1);
      // The compiler drops a loop that does nothing but prefetch; this keeps it.
      asm volatile("");
    }
  }

  // Room for `length` bytes in the last chunk, taken and to be filled at once; null when the chunk
  // has less room left.
  char* Claim(size_t length) {
    if (length > room_ || length == 0) return nullptr;
    char* at = cur_;
    Advance(length);
    return at;
  }

  // Frees every chunk; the buffer is empty again, with the same chunk size.
  void ReleaseMem() {
    if (vecs_.niovs() != 0) FreeChunks();
  }

  uint64_t CurrentOffset() const { return offset_; }
  int NVecsUsed() const { return vecs_.niovs(); }
  iovec* vecs() { return vecs_.iovs(); }
  const iovec* vecs() const { return const_cast<IovArray&>(vecs_).iovs(); }
  uint64_t ChunkSize() const { return allocSz_; }

  // Copies `length` bytes from `offset` out; the range must lie inside what was written.
  void CopyOut(uint64_t offset, void* to, size_t length) const;

 private:
  void Advance(size_t length) {
    cur_ += length;
    room_ -= length;
    curVec_->iov_len += length;
    offset_ += length;
  }
  void CopyInChunks(const char* bytes, size_t length);
  void AddChunk();
  void FreeChunks();

  static constexpr size_t kWholePrefetch = 256;
  static constexpr size_t kLine = 64;

  uint64_t allocSz_;
  // Owns the chunks, which FreeChunks gives back.
  IovArray vecs_;
  // The free end of the last chunk.
  char* cur_ = nullptr;
  size_t room_ = 0;
  iovec* curVec_ = nullptr;
  uint64_t offset_ = 0;
};

}  // namespace vekt::fs
