#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "base/iov_array.h"

namespace vekt::fs {

// An append-only buffer of equal heap chunks. Bytes never move once written, and the chunks are
// handed to the file layer as they are, as an array of iovecs. Every chunk but the last is full,
// so a value may straddle two. One thread at a time.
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

  void CopyIn(const void* bytes, size_t length);

  // Frees every chunk; the buffer is empty again, with the same chunk size.
  void ReleaseMem() { vecs_.Clear(); }

  uint64_t CurrentOffset() const {
    const int used = vecs_.niovs();
    if (used == 0) return 0;
    return (used - 1) * allocSz_ + const_cast<IovArray&>(vecs_).iov(used - 1)->iov_len;
  }
  int NVecsUsed() const { return vecs_.niovs(); }
  iovec* vecs() { return vecs_.iovs(); }
  const iovec* vecs() const { return const_cast<IovArray&>(vecs_).iovs(); }
  uint64_t ChunkSize() const { return allocSz_; }

  // Copies `length` bytes from `offset` out; the range must lie inside what was written.
  void CopyOut(uint64_t offset, void* to, size_t length) const;

 private:
  uint64_t allocSz_;
  IovArray vecs_{true};
};

}  // namespace vekt::fs
